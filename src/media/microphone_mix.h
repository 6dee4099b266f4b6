// The microphone mixed into the output: its mono audio on every channel of the output's, summed,
// a sum past full scale limited rather than wrapped or cut flat.
//
// Thread contract: pure functions; any thread.
#pragma once

#include "platform/writer/audio_file_types.h"

namespace media {

// A soft limiter: samples up to the knee (-0.9 dBFS) pass unchanged, and above it they bend
// smoothly towards full scale, which they never reach. A clamp would cut such peaks flat, with the
// harsh distortion of a corner; a limiter with a gain envelope would lower the sound around each
// peak and let it pump back. Memoryless, this one touches nothing but the peaks of two loud sources
// together (and the output's own above the knee) and adds no delay.
inline constexpr float kLimiterKnee = 0.9f;
float limited(float sample);

// A new buffer of the output's format: each of its channels plus the microphone's one channel
// (mono, the same frame count), limited. None when the buffers do not fit those shapes.
platform::AVAudioPCMBufferRef mixMicrophone(const platform::AVAudioPCMBuffer& output,
                                            const platform::AVAudioPCMBuffer& microphone);

}  // namespace media
