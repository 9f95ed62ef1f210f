// Where the build put the programs the tests drive.
#include "tests/support/process.h"
#include "tests/support/test_daemon.h"

namespace relay_test {

const char relay_program[] = RELAY_PATH;
const char test_daemon_program[] = TEST_DAEMON_PATH;

}  // namespace relay_test
