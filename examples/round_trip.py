#!/usr/bin/env python3
"""Compresses a text in memory through the C interface of the zubrix library,
with Python's ctypes, restores it, and stops a second run from its progress
function. Usage: round_trip.py [PATH OF libzubrix.so.1]"""
import ctypes
import sys

library = ctypes.CDLL(sys.argv[1] if len(sys.argv) > 1 else "libzubrix.so.1")

ZUBRIX_OK, ZUBRIX_ERROR_STOPPED = 0, 13
REPORT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64)


class Progress(ctypes.Structure):
    _fields_ = [("report", REPORT), ("context", ctypes.c_void_p)]


class Options(ctypes.Structure):
    _fields_ = [("threads", ctypes.c_int), ("segmented", ctypes.c_int), ("segment_size", ctypes.c_uint64),
                ("memory_limit", ctypes.c_uint64)]


library.zubrix_version_string.restype = ctypes.c_char_p
library.zubrix_error_message.restype = ctypes.c_char_p
library.zubrix_error_message.argtypes = [ctypes.c_int]
library.zubrix_compress_bound.restype = ctypes.c_size_t
library.zubrix_compress_bound.argtypes = [ctypes.c_size_t]
library.zubrix_decompressed_size.restype = ctypes.c_int64
library.zubrix_decompressed_size.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
coding_arguments = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                    ctypes.POINTER(ctypes.c_size_t)]
library.zubrix_compress.argtypes = coding_arguments + [ctypes.c_int, ctypes.POINTER(Options),
                                                       ctypes.POINTER(Progress)]
library.zubrix_decompress.argtypes = coding_arguments + [ctypes.POINTER(Options), ctypes.POINTER(Progress)]


def check(code):
    if code != ZUBRIX_OK:
        raise RuntimeError(library.zubrix_error_message(code).decode())


def compress(data, digit, progress=None):
    archive = ctypes.create_string_buffer(library.zubrix_compress_bound(len(data)))
    size = ctypes.c_size_t()
    check(library.zubrix_compress(data, len(data), archive, len(archive), ctypes.byref(size), digit, None,
                                  progress))
    return archive.raw[:size.value]


def decompress(archive):
    data = ctypes.create_string_buffer(max(library.zubrix_decompressed_size(archive, len(archive)), 1))
    size = ctypes.c_size_t()
    check(library.zubrix_decompress(archive, len(archive), data, len(data), ctypes.byref(size), None, None))
    return data.raw[:size.value]


text = b"In the beginning was the word, and the word was compressed. " * 2048
archive = compress(text, 2)
assert decompress(archive) == text
print(f"zubrix {library.zubrix_version_string().decode()} (ctypes): {len(text)} -> {len(archive)} bytes, "
      "restored exactly")

reports = []
stop_at_once = Progress(REPORT(lambda context, done, total: reports.append(done) or 1), None)
try:
    compress(text, 2, ctypes.byref(stop_at_once))
except RuntimeError as error:
    print(f"stopped after {reports[0]} of {len(text)} bytes: {error}")
