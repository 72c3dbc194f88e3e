#pragma once
// The desktop application's process entry: the real platform for the token home, the Qt face,
// MavAppDelegate and the app's first screen, then the Qt run loop, as every other
// face starts them.
//
// Options of its own (everything else is left to Qt):
//   --size=WxH                 the window's first size (default 360x640)
//   --exit-after-first-paint   print "first paint: N ms" once the first screen is on screen, exit
//   --screenshot=FILE          once the first screen is on screen (and, with --tab=N, tab N of
//   --tab=N                    the main tab view selected), wait --settle-ms (default 1500) for
//   --settle-ms=N              it to settle, save the window as a PNG and exit
namespace zel::qt {

int runGui(int argc, char** argv);

}  // namespace zel::qt
