#pragma once
// Web-view tests: call during static initialisation, before the GUI
// fixture makes the QApplication,
//   static const bool kWeb = krtest::PrepareWebEngine();
// It picks the offscreen platform, turns the GPU off, registers the "app"
// scheme and, only when the test runs as root (as CI does), turns the
// engine's sandbox off, which the engine refuses to run with as root. The
// program itself never turns the sandbox off.

namespace krtest {
bool PrepareWebEngine();
}
