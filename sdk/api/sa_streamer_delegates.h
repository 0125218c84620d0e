// The four delegate interfaces between the adapters and the public objects.
// Held without ownership (the owner outlives the adapter's use of it).
// Every method has a body, so a receiver overrides only what it handles;
// results without an override are "not handled".
//
// Selector -> C++:
//   Sa_Streamer_Senv_Delegate    onRecvMsg:                         onRecvMsg(msg)
//   Sa_Streamer_Cmd_Delegate     onRecvData:DataLength:FromPeer:    onRecvData(bytes, length, peer)
//   Sa_Streamer_Media_Delegate   onAutoPutJpegDataWithCamera:stream:PicFlag:JpegBuf:Len:
//                                                                   onAutoPutJpegDataWithCamera(camera, stream, flag, buf, len)
//   Sa_Streamer_Media_H264Encoder_Delegate
//                                onVideoEncoderCreateWithWidth:Height:  onVideoEncoderCreateWithWidth(width, height)
//                                onVideoEncodeFrameWithHandle:NeedIFrame:YUV420Frame:TimeStamp:H264Frame:H264FrameLen:
//                                                                   onVideoEncodeFrameWithHandle(handle, needIFrame, yuv, stamp, h264, h264Len)
//                                onVideoEncoderCloseWithHandle:     onVideoEncoderCloseWithHandle(handle)
#pragma once

#include <cstdint>

class Sa_Streamer_Msg;

class Sa_Streamer_Senv_Delegate {
public:
    virtual ~Sa_Streamer_Senv_Delegate() = default;
    // One module message, on "FerryThread"; an SDK result code.
    virtual uint32_t onRecvMsg(Sa_Streamer_Msg & /*msg*/) { return 1; }
};

class Sa_Streamer_Cmd_Delegate {
public:
    virtual ~Sa_Streamer_Cmd_Delegate() = default;
    // A viewer's custom data; the bytes are valid during the call only.
    virtual void onRecvData(const uint8_t * /*data*/, uint32_t /*length*/, uint64_t /*peerCid*/) {}
};

class Sa_Streamer_Media_Delegate {
public:
    virtual ~Sa_Streamer_Media_Delegate() = default;
    virtual int32_t onAutoPutJpegDataWithCamera(uint32_t /*camera*/, uint32_t /*stream*/, uint8_t /*picFlag*/,
                                                uint8_t ** /*jpegBuf*/, uint32_t * /*len*/) {
        return 0;
    }
};

class Sa_Streamer_Media_H264Encoder_Delegate {
public:
    virtual ~Sa_Streamer_Media_H264Encoder_Delegate() = default;
    virtual void *onVideoEncoderCreateWithWidth(uint64_t /*width*/, uint64_t /*height*/) { return nullptr; }
    // The application's result unchanged (wider than the SDK's int, which
    // the media adapter checks): 2 accepted, output follows through the
    // asynchronous writes; another positive value a frame in the outputs;
    // 0 no frame for this input; negative failure.
    virtual int64_t onVideoEncodeFrameWithHandle(void * /*handle*/, bool * /*needIFrame*/,
                                                 const uint8_t * /*yuv420Frame*/, uint64_t /*timeStamp*/,
                                                 uint8_t ** /*h264Frame*/, uint64_t * /*h264FrameLen*/) {
        return 0;
    }
    virtual int32_t onVideoEncoderCloseWithHandle(void * /*handle*/) { return 0; }
};
