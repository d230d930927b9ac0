#pragma once
// The capture devices of this machine: cameras (V4L2) and the sound
// server's sources.

#include <string>
#include <vector>

struct KRVideoDevice {
    std::string path;  // "/dev/videoN"
    std::string card;  // the driver's card name
};
// The V4L2 devices that can capture video, by device number; the order in
// which a chosen index names a camera.
std::vector<KRVideoDevice> KRVideoCaptureDevices();
// Appends the names of the capture devices: kind 1 the sound server's
// sources (descriptions, in the order KRPulseSourceName numbers them),
// any other kind the camera's own device list (CKRDXCamera::ListDevices),
// so that an index chosen from it is the camera opened. Returns how many
// were added.
int EnumCaptureDeviceNames(int kind, std::vector<std::string>* names);
// Appends the descriptions of every capture device, sound first. Returns
// how many were added.
int EnumHardDeviceInfo(std::vector<std::string>* infos);
