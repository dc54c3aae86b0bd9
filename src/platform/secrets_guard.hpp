#pragma once

namespace velmora::platform {

// Settles how this process treats the secrets it will hold (AWS keys, session
// tokens, TLS session keys): no core dump can hold them (not dumpable, core size
// limit 0), and no TLS key log is written (SSLKEYLOGFILE is dropped before
// libcurl starts and would read it). Call first in main, before any thread
// starts or any request is made. Throws Failure ("Process") when a setting
// cannot be made.
void protect_secrets_of_this_process();

}  // namespace velmora::platform
