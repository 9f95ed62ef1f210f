// The black-box tests' daemon is the shared test daemon; these names keep
// the cases short.
#pragma once

#include "tests/support/test_daemon.h"

namespace blackbox {

using relay_test::arrival;
using relay_test::daemon_script;
using relay_test::foreign_listener;
using relay_test::test_daemon;
using fake_daemon = relay_test::test_daemon;  // its earlier name

}  // namespace blackbox
