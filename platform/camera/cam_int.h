// Shared by the camera stand-in's files only.
#pragma once

#include <memory>
#include <string>

#include "camera.h"

std::unique_ptr<CamDevice> CamMakeV4l2Device(const CamSystemConfig &sys, const CamDeviceInfo &info);
std::unique_ptr<CamDevice> CamMakeSyntheticDevice(const CamSystemConfig &sys);
CamDeviceInfo CamSyntheticInfo(const CamSyntheticConfig &cfg);
// Opens the node, reads what it offers and closes it: 0 with `info` filled
// when it offers YUYV, else the errno value and the reason.
int CamV4l2Probe(const CamV4l2Io &io, const std::string &path, CamDeviceInfo *info, std::string *why);
