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

#include <string>
#include <string_view>
#include <vector>

// Replaces dir/name with bytes: a new file of a random name in dir, created
// O_CREAT|O_EXCL|O_NOFOLLOW, given mode through its descriptor, written,
// synced and renamed over dir/name. On any failure only that new file is
// removed.
std::string write_atomically(const std::string& dir, const std::string& name,
                             std::string_view bytes, mode_t mode);

// Reads a whole regular file (no symbolic link) into bytes.
std::string read_whole(const std::string& file, std::string& bytes);

// Makes dir and every missing folder above it, each with mode exactly (not
// the umask's), and appends each one it made to made, outermost first.
std::string make_folders(const std::string& dir, mode_t mode,
                         std::vector<std::string>& made);

// The record, kept in dir, of the folders made for the registration there.
std::string record_file(const std::string& dir);

// Adds folders to the record in dir (a no-op when there are none).
std::string add_to_record(const std::string& dir,
                          const std::vector<std::string>& folders);

// Removes the record in dir, then each folder it lists that is dir, a folder
// above dir, or one of also, and is empty, innermost first. Appends the
// folders removed to removed. Other entries of the record are ignored.
std::string remove_recorded(const std::string& dir, const std::vector<std::string>& also,
                            std::vector<std::string>& removed);

// "/a/b/c" -> "/a/b"; "/a" -> "/".
std::string parent_of(const std::string& path);

// Whether anything, a link too, is at path.
bool exists(const std::string& path);
// A folder, or a link to one.
bool is_directory(const std::string& path);
// A regular file (or a link to one) this process may execute.
bool is_executable_file(const std::string& file);

// The full path of program in an absolute entry of PATH, or "".
std::string find_program(const char* program);

// Runs argv (argv[0] a full path), its output left to ours; its exit status,
// or -1.
int run_program(const std::vector<std::string>& argv);
