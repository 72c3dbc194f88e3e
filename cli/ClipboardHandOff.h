#pragma once
// `zeltoken code --copy`: the command line links no toolkit, so a small Qt process of ours,
// zeltoken-clip, takes the clipboard and holds the code for the clear time.
#include <string>

#include "platform/Result.h"

namespace zel::cli {

// Hands `code` (six digits, through a pipe, never the command line) to zeltoken-clip, which
// clears the clipboard after `clearSeconds` if it still holds the code (0 keeps it). Returns
// once the helper holds the clipboard; the helper lives on in a session of its own.
Status copyToClipboard(const std::string& code, int clearSeconds);

}  // namespace zel::cli
