/*
 * Creates each codec and opens it before handing it out, so a caller gets either an opened object
 * or null; the matching Destroy function closes and deletes it and ignores null.
 */
#include "KRAudioFdkAac.h"
#include "KRCodecIFace.h"
#include "KRLog.h"
#include "X264Decoder.h"
#include "X264Encoder.h"

CKRAudioCodeIFace* CreateAudioCodec() {
    auto* codec = new CKRAudioFdkAac();
    // Stereo, 16 bits, 44100 Hz, AAC-LC. Any result other than 1 counts as failure.
    if (codec->Open(2, 16, 44100, 0x4000, 1) != 1) {
        KRLOG("CKRAudioCodeIFace", 7, "Audio Manager code init fail...\n");
        delete codec;
        return nullptr;
    }
    return codec;
}

void DestroyAudioCodec(CKRAudioCodeIFace* codec) {
    if (!codec) return;
    codec->Close();
    delete codec;
}

CKRVideoDecodeIFace* CreateVideoDecoder(int width, int height, int rgbOrder, int bits32) {
    auto* dec = new CX264_Decoder();
    if (!dec->Open(width, height, rgbOrder, bits32)) {
        delete dec;
        return nullptr;
    }
    return dec;
}

void DestroyVideoDecoder(CKRVideoDecodeIFace* dec) {
    if (!dec) return;
    dec->Close();
    delete dec;
}

CKRVideoEncodeIFace* CreateVideoEncoder(int width, int height, int fps, int bitrateKbps, int keyIntervalSec,
                                        int reserved, int sliceFlag) {
    auto* enc = new CX264_Encoder();
    if (!enc->Open(width, height, fps, bitrateKbps, keyIntervalSec, reserved, sliceFlag)) {
        // Close also runs after a failed Open, so the encoder's Close must cope with that state.
        enc->Close();
        delete enc;
        return nullptr;
    }
    return enc;
}

void DestroyVideoEncoder(CKRVideoEncodeIFace* enc) {
    if (!enc) return;
    enc->Close();
    delete enc;
}
