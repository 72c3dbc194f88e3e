#pragma once
// The cause of the last failure the token's operations met, in one line ("no answer from
// 127.0.0.1:8080: could not connect"), for a face that can say more than the screens' alerts:
// the command line prints it on standard error, the desktop app on the failure alert's second
// line. Each thread keeps its own (a face's worker hands its job's cause to the main thread with
// the job's completion: ui/Worker.h); never a secret.
#include <string>

namespace zel {

void noteFailureCause(std::string cause);
// The cause noted last, and forgets it; empty when none was noted since the last take.
std::string takeFailureCause();
// The cause noted last, kept.
const std::string& noticedFailureCause();

}  // namespace zel
