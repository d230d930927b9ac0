#pragma once
// The student board of term_driver's board form, kept free of Qt: the
// terminal's headers cannot meet Qt's.
#include <cstdint>
#include <string>
#include <vector>

namespace driverboard {

// Makes the application (offscreen), the student's lesson object (own uid,
// room, the teacher as first member), the document exchange with the web
// service `web` as its only document server, and a shown student board
// with its real document view. Call on the main thread.
void Start(int& argc, char** argv, uint32_t uid, uint32_t teacher, uint32_t room, const std::string& web);
// Runs the event loop until Quit.
void Run();
// From any thread.
void Quit();
// Destroys the board and the rest; on the main thread after Run.
void Stop();
// Hands a received custom message to the board's intake on the GUI thread,
// and prints "TAKE <type> <src> <taken|ignored|refused|other>"; from any thread.
void Take(uint32_t src, uint16_t type, uint32_t p1, uint32_t p2, const std::vector<uint8_t>& data);
// The board's state as one line, read on the GUI thread; from any thread
// but the GUI thread:
//   "VIEW <display shown 0|1> <view shown 0|1> <document id> <seek> <page
//    height> <pages> <folder present 0|1> <rrggbb at the view's centre>
//    <rrggbb at its left edge, half way down>"
std::string Report();

}  // namespace driverboard
