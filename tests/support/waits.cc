#include "tests/support/waits.h"

#include <unistd.h>

namespace relay_test {

void pause_briefly() { usleep(2000); }

}  // namespace relay_test
