#pragma once
// Opens a URL with the desktop's handler (the shell's "open" verb).

#include <string>

namespace krplat {

// Starts `xdg-open` (found once on the PATH, started by its absolute path)
// with the URL as its one argument and waits up to `waitMs` for its exit.
// Only http, https, ftp and mailto URLs are opened; anything else is refused
// with a log line. A mailto URL goes without its query (headers and
// attachments are not the caller's to choose). True when the opener ran and
// reported success, or is still running when the bound passes (a later call
// collects its exit).
bool OpenUrl(const std::string& url, int waitMs = 3000);

}  // namespace krplat
