// corvanthel-relay: the browser's native-messaging host. Arguments the browser
// passes (the caller's origin, a manifest path) are ignored.
#include "relay/relay.h"

int main() { return run_relay(); }
