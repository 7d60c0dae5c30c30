"""G.722 and Opus payloads, made and read by the codecs' own libraries
(spandsp's libspandsp.so.2, libopus.so.0) through ctypes: what the hand-made
callers of the encode-once test and of the SIP load run send, and how they
read what the lines send them. 16 kHz mono 16-bit audio, 20 ms a payload.

The callers encode as one that honours the lines' Opus parameters would
(maxplaybackrate=16000, mono); every encoder and decoder here keeps its
state from one payload to the next, as a caller's does.
"""
import ctypes
import math

import numpy

RATE = 16000
FRAME_SAMPLES = RATE // 50

_OPUS_APPLICATION_VOIP = 2048
_OPUS_SET_BITRATE = 4002
_OPUS_SET_COMPLEXITY = 4010
_OPUS_SET_SIGNAL = 4024
_OPUS_SIGNAL_VOICE = 3001
_G722_BIT_RATE = 64000

_libraries = {}


def _library(name):
    if name not in _libraries:
        library = ctypes.CDLL(name)
        if name.startswith("libspandsp"):
            library.g722_encode_init.restype = ctypes.c_void_p
            library.g722_encode_init.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
            library.g722_encode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
            library.g722_encode_free.argtypes = [ctypes.c_void_p]
            library.g722_decode_init.restype = ctypes.c_void_p
            library.g722_decode_init.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
            library.g722_decode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
            library.g722_decode_free.argtypes = [ctypes.c_void_p]
        else:
            library.opus_encoder_create.restype = ctypes.c_void_p
            library.opus_encoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.c_int,
                                                    ctypes.POINTER(ctypes.c_int)]
            library.opus_encode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                            ctypes.c_int32]
            library.opus_encoder_destroy.argtypes = [ctypes.c_void_p]
            library.opus_decoder_create.restype = ctypes.c_void_p
            library.opus_decoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
            library.opus_decode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p,
                                            ctypes.c_int, ctypes.c_int]
            library.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
        _libraries[name] = library
    return _libraries[name]


def _spandsp():
    return _library("libspandsp.so.2")


def _opus():
    return _library("libopus.so.0")


class Encoder:
    """One caller's encoder for codec ("G722" or "opus")."""

    def __init__(self, codec):
        self.codec = codec
        if codec == "G722":
            self.state = _spandsp().g722_encode_init(None, _G722_BIT_RATE, 0)
        else:
            error = ctypes.c_int(0)
            self.state = _opus().opus_encoder_create(RATE, 1, _OPUS_APPLICATION_VOIP, ctypes.byref(error))
            for request, value in ((_OPUS_SET_BITRATE, 24000), (_OPUS_SET_COMPLEXITY, 5),
                                   (_OPUS_SET_SIGNAL, _OPUS_SIGNAL_VOICE)):
                _opus().opus_encoder_ctl(ctypes.c_void_p(self.state), ctypes.c_int(request), ctypes.c_int(value))
        if not self.state:
            raise RuntimeError(f"no {codec} encoder")

    def encode(self, frame):
        """One payload of 20 ms of samples (int16, FRAME_SAMPLES of them)."""
        pcm = numpy.ascontiguousarray(frame, dtype=numpy.int16)
        out = ctypes.create_string_buffer(1500)
        if self.codec == "G722":
            size = _spandsp().g722_encode(self.state, out, pcm.ctypes.data, len(pcm))
        else:
            size = _opus().opus_encode(self.state, pcm.ctypes.data, len(pcm), out, len(out))
        if size <= 0:
            raise RuntimeError(f"{self.codec} encoding failed ({size})")
        return out.raw[:size]

    def close(self):
        if self.state:
            (_spandsp().g722_encode_free if self.codec == "G722" else _opus().opus_encoder_destroy)(self.state)
            self.state = None


class Decoder:
    """One caller's decoder for codec: payloads to 16 kHz samples."""

    def __init__(self, codec):
        self.codec = codec
        if codec == "G722":
            self.state = _spandsp().g722_decode_init(None, _G722_BIT_RATE, 0)
        else:
            error = ctypes.c_int(0)
            self.state = _opus().opus_decoder_create(RATE, 1, ctypes.byref(error))
        if not self.state:
            raise RuntimeError(f"no {codec} decoder")

    def decode(self, payload):
        out = numpy.zeros(3 * FRAME_SAMPLES, dtype=numpy.int16)
        if self.codec == "G722":
            count = _spandsp().g722_decode(self.state, out.ctypes.data, payload, len(payload))
        else:
            count = _opus().opus_decode(self.state, payload, len(payload), out.ctypes.data, len(out), 0)
        if count <= 0:
            raise RuntimeError(f"{self.codec} decoding failed ({count})")
        return out[:count].copy()

    def close(self):
        if self.state:
            (_spandsp().g722_decode_free if self.codec == "G722" else _opus().opus_decoder_destroy)(self.state)
            self.state = None


def tone(hertz, frames, amplitude=4000, start_frame=0):
    """frames x 20 ms of a sine at 16 kHz, in one array, from start_frame on."""
    first = start_frame * FRAME_SAMPLES
    n = numpy.arange(first, first + frames * FRAME_SAMPLES)
    return (amplitude * numpy.sin(2 * math.pi * hertz * n / RATE)).astype(numpy.int16)


def encoded(codec, samples):
    """samples (a whole number of 20 ms frames) as payloads, by one encoder."""
    encoder = Encoder(codec)
    try:
        return [encoder.encode(samples[start:start + FRAME_SAMPLES])
                for start in range(0, len(samples), FRAME_SAMPLES)]
    finally:
        encoder.close()


def decoded(codec, payloads):
    """payloads as one stream of samples, by one decoder."""
    decoder = Decoder(codec)
    try:
        return numpy.concatenate([decoder.decode(payload) for payload in payloads]) if payloads else numpy.zeros(0)
    finally:
        decoder.close()
