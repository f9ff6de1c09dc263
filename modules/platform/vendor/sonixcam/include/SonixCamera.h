// Interface of the first camera model's capture library, the vendor's
// SonixCamera: the functions the platform layer calls. The vendor ships the
// library; on Linux the simulator's stand-in libSonixCamera.so (sim/sonixcam)
// implements the same functions.
//
// Every function returns 0 on success and a nonzero value on failure. The
// frame callback is called on the library's own delivery thread with one
// buffer and its byte count; the buffer is valid only during the call.
#pragma once

#include <cstdint>

#define SONIXCAM_API __attribute__((visibility("default")))

extern "C" {

typedef int (*SonixCam_FrameCallback)(uint8_t* data, uint32_t size);

// One video mode: the library fills the first three fields.
struct SonixCam_ResolutionInfo {
  uint32_t width;
  uint32_t height;
  uint32_t format;  // 3: raw phase data
  uint32_t reserved[5];
};

SONIXCAM_API int SonixCam_Init(int flags);
SONIXCAM_API int SonixCam_SelectDevice(int index);
SONIXCAM_API int SonixCam_IsOpenCamera(bool* open);
SONIXCAM_API int SonixCam_CloseCamera(void);
SONIXCAM_API int SonixCam_OpenCamera(int device, int mode, SonixCam_FrameCallback callback);
SONIXCAM_API int SonixCam_GetPreviewResolutionCount(int* count);
SONIXCAM_API int SonixCam_GetPreviewResolutionInfo(int index, SonixCam_ResolutionInfo* info);
SONIXCAM_API int SonixCam_SetVideoFormat(int stream, uint32_t index);
SONIXCAM_API int SonixCam_StartPreview(void);
SONIXCAM_API int SonixCam_StopPreview(void);
SONIXCAM_API int SonixCam_IsPreviewing(bool* previewing);
// text: buffer of length bytes; receives the firmware text, zero-terminated.
SONIXCAM_API int SonixCam_GetFwVersion(uint8_t* text, uint32_t length, int kind, int flags, int reserved = 0);
// Two-wire bus transfers: device address, register address, address width in
// bytes, data buffer, byte count, flags.
SONIXCAM_API int SonixCam_SensorRegisterCustomRead(uint8_t slave, uint16_t address, uint8_t address_width,
                                                   uint8_t* data, uint8_t length, int flags);
SONIXCAM_API int SonixCam_SensorRegisterCustomWrite(uint8_t slave, uint16_t address, uint8_t address_width,
                                                    const uint8_t* data, uint8_t length, int flags);

}  // extern "C"
