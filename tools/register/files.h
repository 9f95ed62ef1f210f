// How corvanthel-register meets the file system: files replaced whole
// through a fresh file of a random name, folders made with a record of which
// ones, those folders taken away again once empty; what a path is; and the
// programs it runs itself.
//
// Each writing function returns "" on success or what went wrong, in a few words. None
// writes through a symbolic link it did not expect: new files are created with
// O_EXCL|O_NOFOLLOW, records are read with O_NOFOLLOW and only when they
// belong to this user, and folders are removed with rmdir, which takes only an
// empty folder and never a link.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"

// A folder whose contents someone else may write (a Flatpak app's own
// folder, which its sandbox writes): every folder below it is reached by a
// walk down from it with O_NOFOLLOW, and a symbolic link or anything else
// that is not a folder on the way is refused, so nothing found there can lead
// a write, a removal or a read elsewhere. "" for none: paths are then taken
// as they are, as for the user's own folders.
using untrusted_root = std::string;

// Opens folder dir, which is confine or lies below it, by that walk (confine
// itself is opened as it is). With made, missing folders are made with mode
// exactly and appended to *made, outermost first. 0 on success, else an errno
// (ENOENT: a folder is missing; ELOOP: a link or no folder at *at; EXDEV: dir
// is not below confine); at gets the path at fault.
int open_below(const untrusted_root& confine, const std::string& dir, unique_fd& folder,
               std::string* at = nullptr, std::vector<std::string>* made = nullptr,
               mode_t mode = 0);

// Why open_below's answer refuses dir, in words; "" when it does not (0, or
// only ENOENT: nothing is there yet).
std::string walk_refusal(int error, const std::string& at, const untrusted_root& confine);

// Replaces dir/name with bytes: a new file of a random name in dir, created
// O_CREAT|O_EXCL|O_NOFOLLOW, given mode through its descriptor, written,
// synced and renamed over dir/name. On any failure only that new file is
// removed.
std::string write_atomically(const std::string& dir, const std::string& name,
                             std::string_view bytes, mode_t mode,
                             const untrusted_root& confine = {});

// Reads fd to its end, appending to bytes, held to limit bytes in all: 0
// when done, EFBIG when there is more (bytes then keeps nothing past the
// limit), else the errno of the failed read.
int read_bounded(int fd, std::string& bytes, std::size_t limit);

// Reads a whole regular file (no symbolic link, unless follow) of at most
// limit bytes into bytes; a larger one is refused, with nothing past the
// limit read.
std::string read_whole(const std::string& file, std::string& bytes, std::size_t limit,
                       bool follow = false);

// Whether file (reached within confine, no symbolic link) holds exactly the
// bytes of trusted; "" when that could be told, else why not. Neither is read
// past the other's size.
std::string same_bytes(const std::string& file, const untrusted_root& confine,
                       const std::string& trusted, bool& same);

// Makes dir and every missing folder above it, each with mode exactly (not
// the umask's), and appends each one it made to made, outermost first.
std::string make_folders(const std::string& dir, mode_t mode,
                         std::vector<std::string>& made, const untrusted_root& confine = {});

// The record, kept in dir, of the folders made for the registration there.
std::string record_file(const std::string& dir);

// Adds folders to the record in dir (a no-op when there are none).
std::string add_to_record(const std::string& dir, const std::vector<std::string>& folders,
                          const untrusted_root& confine = {});

// Of the folders recorded in dir, those remove_recorded takes, innermost
// first: dir, a folder above it, or one of also, and within confine (when
// given) strictly below it.
std::vector<std::string> recorded_to_remove(const std::vector<std::string>& recorded,
                                            const std::string& dir,
                                            const std::vector<std::string>& also,
                                            const untrusted_root& confine = {});

// Removes the record in dir, then each folder it lists that is dir, a folder
// above dir, or one of also, and is empty, innermost first. Appends the
// folders removed to removed. Other entries of the record are ignored; within
// a untrusted_root, so is every entry not strictly below it.
std::string remove_recorded(const std::string& dir, const std::vector<std::string>& also,
                            std::vector<std::string>& removed,
                            const untrusted_root& confine = {});

// Removes the regular file dir/name, reached within confine; "" when done.
std::string remove_file(const std::string& dir, const std::string& name,
                        const untrusted_root& confine = {});

// The pieces of text between separators, in order: empty ones kept, none
// after a last separator ("a::b:" -> "a", "", "b").
std::vector<std::string> pieces_of(std::string_view text, char separator);

// Whether text is UTF-8, as every string in a manifest (JSON text) must be.
bool valid_utf8(std::string_view text);

// Whether value is one of list's.
template <class List, class Value>
bool listed_in(const Value& value, const List& list) {
  for (const auto& each : list)
    if (each == value) return true;
  return false;
}

// "/a/b/c" -> "/a/b"; "/a" -> "/".
std::string parent_of(const std::string& path);

// The value of the environment variable name when it is an absolute path,
// else "".
std::string absolute_variable(const char* name);

// Whether anything, a link too, is at path.
bool exists(const std::string& path);
// A folder, or a link to one.
bool is_directory(const std::string& path);
// A regular file (or a link to one) this process may execute.
bool is_executable_file(const std::string& file);

// Whether path lies on a file system mounted noexec, where no program starts.
bool on_noexec_mount(const std::string& path);

// The full path of program in an absolute entry of PATH, or "".
std::string find_program(const char* program);

// The programs below run in a process group of their own and are killed,
// with all they started, once deadline_ms pass (or the command is
// interrupted): no program the tools run can hold them for ever.
inline constexpr int program_deadline_ms = 30000;

// Runs argv (argv[0] a full path), its output left to ours; its exit status,
// or -1.
int run_program(const std::vector<std::string>& argv,
                int deadline_ms = program_deadline_ms);

// Runs argv (argv[0] a full path, no shell) with its standard output read
// into output (at most 1 MiB kept) and standard input and error on
// /dev/null; its exit status, or -1 (and *late true when its deadline came
// first).
int run_capturing(const std::vector<std::string>& argv, std::string& output,
                  int deadline_ms = program_deadline_ms, bool* late = nullptr);
