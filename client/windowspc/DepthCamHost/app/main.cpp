// DepthCamHost: runs the depth camera for the main program, which started
// it with the picture width and height.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Camera.h"
#include "DepthCamLog.h"
#include "MessageCenter.h"

// Needs both size arguments. Text without digits parses as 0 and is passed on to the camera.
int main(int argc, char** argv) {
    using namespace krdch;
    if (argc < 3) {
        DebugOut("DepthCamHost argc = %d", argc);
        return 255;
    }
    unsigned width = static_cast<unsigned>(strtoul(argv[1], nullptr, 10));
    unsigned height = static_cast<unsigned>(strtoul(argv[2], nullptr, 10));
    CMessageCenter center;
    if (!center.Init()) {
        printf("program exit!\n");
        fflush(stdout);
        return 255;
    }
    CCamera camera;
    camera.SetMessageCenter(&center);
    if (!camera.Init(width, height)) {
        // The failure is reported before the message center is stopped, as the report goes out
        // through it.
        center.SendMessage(TYPE_CAMERA_FAILED, 0);
        center.Stop();
        return 255;
    }
    center.SendMessage(TYPE_CAMERA_READY, 0);
    for (;;) {
        int type = 0, param = 0;
        char* text = nullptr;
        int r = center.GetMessage(&type, &param, &text);
        // Freed before the result is looked at, so the error and idle paths release the text too;
        // deleting null does nothing.
        delete[] text;
        if (r < 0) break;
        if (r == 0) continue;
        if (type == TYPE_CMD_CLOSE) {
            DebugOut("recv TYPE_CMD_CLOSE msg, do closed!");
            // A close command does not leave the loop. The loop ends when GetMessage returns a
            // negative value, and then both Stop calls run a second time.
            center.Stop();
            camera.Stop();
        } else if (type == TYPE_CMD_BACKGROUND) {
            camera.SetBackGroundPictureId(param);
        }
    }
    center.Stop();
    camera.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
