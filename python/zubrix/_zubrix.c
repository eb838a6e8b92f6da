/* The extension behind the zubrix package: ZubrixCompressor and
 * ZubrixDecompressor over the library's incremental C interface, and
 * ZubrixError. Each coding call runs with the GIL released and takes it back
 * only for a moment every 64 KiB, from the library's progress report, to let
 * a pending signal (Ctrl-C) stop the call. One lock per object keeps two
 * Python threads from sharing a stream, which the library does not allow. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>
#include <stdint.h>
#include <string.h>

#include <xxhash.h>
#include <zubrix/zubrix_c.h>

// Turns byte buffers from Python into calls of the C library and its return codes into exceptions.
// Both coder types share one struct and one loop: a method takes the object's lock, checks whether
// the stream has ended, and hands its input to run(), which grows a bytes object until the stream
// stops giving output. Decompression adds a layer that carries unconsumed input from one call to
// the next. The seekable reader goes through read_at() under a lock of its own and may call back
// into a Python file object for its input. Single-segment coding and hashing stand beside these
// and keep no stream. ZubrixError is filled in at module initialisation, before raise_error() can
// run.
static PyObject* ZubrixError;

/* The first output buffer of a call, and the most that growing adds at once:
 * it doubles up to there, then grows in steps of this size, so that the room
 * beyond the output stays small (a buffer this large grows by remapping its
 * pages, not by copying them). */
enum { FIRST_OUTPUT = 64 * 1024, LARGEST_STEP = 32 * 1024 * 1024 };

/* Called by the library on the coding thread every 64 KiB. */
static int stop_on_signal(void* context, int64_t done, int64_t total) {
    (void)context, (void)done, (void)total;
    // The thread that called the library released the GIL through Py_BEGIN_ALLOW_THREADS, so this
    // takes it back with the same thread state. An exception raised by a signal handler is
    // therefore still pending when that thread returns from the library.
    PyGILState_STATE state = PyGILState_Ensure();
    // Python runs signal handlers only on the main thread; on any other thread this check gives 0
    // and the call goes on.
    int stop = PyErr_CheckSignals() != 0;  // the exception stays set for the caller
    PyGILState_Release(state);
    // A nonzero value makes the library end the call with ZUBRIX_ERROR_STOPPED, which the callers
    // tell from a real failure by looking for the pending exception.
    return stop;
}
// Static because streams are given its address when they are created and report through it in
// later calls. The context is null, as the signal check needs no object.
static const zubrix_progress signal_check = {stop_on_signal, NULL};

/* Raises the exception for a library failure: ZubrixError with the message
 * and the code, but MemoryError for memory that could not be had, and
 * ValueError for the options a stream was created with. */
static PyObject* raise_error(int code, const char* message) {
    // PyErr_NoMemory() returns NULL, so a caller can return this result directly in each case.
    if (code == ZUBRIX_ERROR_OUT_OF_MEMORY)
        return PyErr_NoMemory();
    // An empty message means that the stream or reader has no text of its own; the library's fixed
    // text for the code stands in, so the exception has a message in both cases.
    if (message == NULL || message[0] == '\0')
        message = zubrix_error_message(code);
    // The instance is built first, so that the number can be attached to it: a failure with code
    // 18 gives an exception whose code attribute is 18.
    PyObject* error = PyObject_CallFunction(ZubrixError, "s", message);
    PyObject* number = PyLong_FromLong(code);
    // When building the instance, the number or the attribute fails, that step has already set an
    // exception, and that one is left to reach the caller.
    if (error != NULL && number != NULL && PyObject_SetAttrString(error, "code", number) == 0)
        PyErr_SetObject(ZubrixError, error);
    // PyErr_SetObject() takes references of its own, so both local ones are dropped here whether
    // or not the exception was set.
    Py_XDECREF(number);
    Py_XDECREF(error);
    return NULL;
}

// Splits creation failures into wrong arguments and the rest: codes 8, 14 and 15 become
// ValueError, while a memory limit too low (21) goes on to raise_error() and becomes ZubrixError.
static PyObject* raise_creation_error(int code) {
    if (code == ZUBRIX_ERROR_BAD_MEMORY_OPTION || code == ZUBRIX_ERROR_BAD_SEGMENT_SIZE ||
        code == ZUBRIX_ERROR_BAD_ARGUMENT) {
        PyErr_SetString(PyExc_ValueError, zubrix_error_message(code));
        return NULL;
    }
    // No stream exists after a failed creation, so there is no stream message to pass; NULL
    // selects the fixed text.
    return raise_error(code, NULL);
}

// The object behind both ZubrixCompressor and ZubrixDecompressor. tp_alloc() fills it with zeros,
// and the deallocator relies on that for objects whose construction stopped half way.
typedef struct {
    // Must stay the first member: the interpreter casts between PyObject* and this struct.
    PyObject_HEAD
    zubrix_stream* stream;
    // Held for the whole of each coding call, including the stretches without the GIL. The GIL
    // alone would let a second thread enter the stream as soon as the first one released it.
    PyThread_type_lock lock;
    // Tested and set under the lock, so a call that waited for another one sees whether that one
    // ended the stream.
    char finished;      /* compressor: flush() has been called; decompressor: eof */
    // Starts at 1 and is worked out again after each successful decompression.
    char needs_input;   /* decompressor only, from here on */
    char end_verified;  /* eof at the end of a segmented archive, which its trailer checks */
    // Never NULL in a finished object: it starts as empty bytes and is replaced once, when the
    // archive ends.
    PyObject* unused_data;
    /* Input taken but not yet consumed, when max_length stopped a call. */
    char* pending;
    // This count, not the pointer, tells whether input is waiting: once everything is consumed it
    // drops to 0 while the old buffer stays allocated until it is replaced or the object goes.
    size_t pending_size;
} Coder;

/* Takes an object's lock, letting other threads run while it waits. */
static void take_lock(PyThread_type_lock lock) {
    // A first try without waiting keeps the GIL when the lock is free, which spares a release and
    // retake in the usual case.
    if (!PyThread_acquire_lock(lock, 0)) {
        // The GIL must go while this thread waits. The holder of the lock needs the GIL to finish
        // its call, so waiting with it held would leave both threads stuck.
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(lock, 1);
        Py_END_ALLOW_THREADS
    }
}

static void lock_coder(Coder* self) { take_lock(self->lock); }

/* Runs the stream over data[0 .. size) with action and returns what it gives
 * out, at most max_length bytes (all when negative); *consumed tells how much
 * input it took and *ended whether the stream reached its end. A failure
 * raises, but with keep_output a call that has output returns it instead:
 * the stream repeats its failure at the next call, which raises it, so that
 * a reader hands out every verified byte before the damage. */
static PyObject* run(Coder* self, const char* data, size_t size, Py_ssize_t max_length, int action,
                     int keep_output, size_t* consumed, int* ended) {
    // A limit below 64 KiB sets the first size itself, so a call with max_length 100 allocates 100
    // bytes. With max_length 0 the stream is called once with no output room and the result is
    // empty.
    size_t capacity = FIRST_OUTPUT;
    if (max_length >= 0 && (size_t)max_length < capacity)
        capacity = (size_t)max_length;
    // The library writes straight into this uninitialised bytes object, so the output is not
    // copied at the end. That is allowed only while no other code holds a reference to it, which
    // is also what _PyBytes_Resize() requires.
    PyObject* output = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)capacity);
    if (output == NULL)
        return NULL;
    // flush() and _finish() pass NULL with size 0, and zubrix_stream_code() refuses null buffers;
    // the string literal gives it a valid pointer to no bytes.
    zubrix_in_buffer in = {data != NULL ? data : "", size, 0};
    zubrix_out_buffer out = {PyBytes_AS_STRING(output), capacity, 0};
    *ended = 0;
    // Each round calls the stream once, then either grows the output and goes round again or finds
    // a reason to stop: the end, a failure, the limit, or nothing more to do with this input.
    for (;;) {
        // The positions before the call, compared afterwards to see whether the stream moved at
        // all.
        size_t taken = in.pos, given = out.pos;
        int code;
        // Nothing inside this stretch may touch Python objects. The input stays valid because the
        // calling method holds its buffer export or owns the joined copy.
        Py_BEGIN_ALLOW_THREADS
        code = zubrix_stream_code(self->stream, &in, &out, action);
        Py_END_ALLOW_THREADS
        if (code == ZUBRIX_STREAM_END) {
            *ended = 1;
            break;
        }
        if (code != ZUBRIX_OK) {
            // The failure is not lost by leaving here, as the next call on the stream returns the
            // same code. ZUBRIX_ERROR_STOPPED is left out because an exception is normally pending
            // then, and returning a value with an exception set is an error in the interpreter.
            if (keep_output && out.pos > 0 && code != ZUBRIX_ERROR_STOPPED)
                break;
            // Without keep_output, bytes that this call had already received are dropped in favour
            // of the exception.
            Py_DECREF(output);
            // The signal handler's own exception, such as KeyboardInterrupt, must win. A later
            // call on a stopped stream has no pending exception and so raises ZubrixError below.
            if (code == ZUBRIX_ERROR_STOPPED && PyErr_Occurred())
                return NULL;
            return raise_error(code, zubrix_stream_message(self->stream));
        }
        // A full buffer says nothing about whether more output is ready, so the loop has to offer
        // more room and ask again unless the caller's limit is reached.
        if (out.pos == out.size) {
            if (max_length >= 0 && out.pos == (size_t)max_length)
                break;
            // Sizes run 64 KiB, 128 KiB and so on up to 32 MiB, then 64, 96 and 128 MiB. With
            // max_length 100,000 the second size is cut from 131,072 to 100,000, and the loop ends
            // when that is full.
            size_t step = out.size < LARGEST_STEP ? out.size : LARGEST_STEP;
            if (step == 0)
                step = FIRST_OUTPUT;
            size_t grown = out.size + step;
            if (max_length >= 0 && grown > (size_t)max_length)
                grown = (size_t)max_length;
            // _PyBytes_Resize() frees the object and sets output to NULL when it fails, but the
            // size test leaves it alive; Py_XDECREF() below serves both cases.
            if (grown > PY_SSIZE_T_MAX || _PyBytes_Resize(&output, (Py_ssize_t)grown) < 0) {
                Py_XDECREF(output);
                return PyErr_NoMemory();
            }
            // Resizing may move the object, so the pointer has to be fetched again; out.pos
            // remains right because the contents move along.
            out.data = PyBytes_AS_STRING(output);
            out.size = grown;
            continue;
        }
        /* Output room is left: the stream has done what this input allows,
         * unless it must still finish. */
        if (action != ZUBRIX_FINISH && (in.pos == in.size || (in.pos == taken && out.pos == given)))
            break;
    }
    *consumed = in.pos;
    // Cuts the object to the bytes really written. On failure the resize has already freed it and
    // set MemoryError, so NULL is all that is left to return.
    if (out.pos != out.size && _PyBytes_Resize(&output, (Py_ssize_t)out.pos) < 0)
        return NULL;
    return output;
}

// Also runs for objects whose construction failed, hence the null tests. The stream goes first,
// since its workers must have ended before the rest of the object is taken apart.
static void Coder_dealloc(Coder* self) {
    if (self->stream != NULL) {
        zubrix_stream* stream = self->stream;
        // Other Python threads can run during the wait. The pointer was copied to a local before
        // this, so the object is not read without the GIL.
        Py_BEGIN_ALLOW_THREADS  // freeing waits for the workers
        zubrix_stream_free(stream);
        Py_END_ALLOW_THREADS
    }
    if (self->lock != NULL)
        PyThread_free_lock(self->lock);
    PyMem_Free(self->pending);
    Py_XDECREF(self->unused_data);
    // The types are static, so an instance holds no counted reference to its type and none is
    // dropped here.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free((PyObject*)self);
}

// Builds the parts that both directions share and leaves stream NULL. The caller creates the
// stream afterwards and drops the object if that fails.
static Coder* new_coder(PyTypeObject* type) {
    Coder* self = (Coder*)type->tp_alloc(type, 0);
    if (self == NULL)
        return NULL;
    self->lock = PyThread_allocate_lock();
    self->unused_data = PyBytes_FromStringAndSize(NULL, 0);
    if (self->lock == NULL || self->unused_data == NULL) {
        Py_DECREF(self);
        // PyThread_allocate_lock() sets no exception when it fails, unlike
        // PyBytes_FromStringAndSize(), so one is supplied only when none is pending.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_MemoryError, "Unable to allocate lock");
        return NULL;
    }
    self->needs_input = 1;
    return self;
}

/* Reads the options shared by both directions into *options. */
/* Reads a size in bytes that may be None (leaving *field as it is). */
static int parse_size(PyObject* value, const char* name, uint64_t* field) {
    // NULL is an argument that was not given and None one given as such; both keep the field's
    // earlier value, here 0, which the library reads as its default.
    if (value == NULL || value == Py_None)
        return 0;
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer or None, not %.200s", name, Py_TYPE(value)->tp_name);
        return -1;
    }
    int overflow = 0;
    // A value outside long long gives -1 with overflow set to 1 or -1 and no exception, so it
    // passes the next test and is refused by the range test after it.
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (number == -1 && PyErr_Occurred())
        return -1;
    // Zero is refused too, because the library would take it for "use the default" and not for a
    // size. The largest size accepted is 2^63 - 1.
    if (overflow > 0 || number <= 0 || overflow < 0) {
        PyErr_Format(PyExc_ValueError, "%s must be a positive number of bytes", name);
        return -1;
    }
    *field = (uint64_t)number;
    return 0;
}

// Shared by the coders and the reader. Zeros mean defaults throughout the struct, so just the
// fields that the caller gave need a value.
static int parse_options(zubrix_options* options, int threads, PyObject* segment_size, PyObject* memory_limit) {
    memset(options, 0, sizeof *options);
    if (threads < 0) {
        PyErr_SetString(PyExc_ValueError, "threads must be 0 (automatic) or a positive number");
        return -1;
    }
    options->threads = threads;
    // The first size that fails leaves its exception set and the second is not looked at, so a
    // call with two bad sizes reports segment_size.
    if (parse_size(segment_size, "segment_size", &options->segment_size) < 0 ||
        parse_size(memory_limit, "memory_limit", &options->memory_limit) < 0)
        return -1;
    // Right for the compressor; the decompressor and the reader set it back to 0 after this call.
    options->segmented = 1;
    return 0;
}

/* ZubrixCompressor */

PyDoc_STRVAR(Compressor_doc,
"ZubrixCompressor(level=6, *, threads=0, segment_size=None, memory_limit=None)\n"
"\n"
"An object that compresses data incrementally, as lzma.LZMACompressor does.\n"
"\n"
"level is the memory digit 0..9 (4 + 3 * 2**level MB of model memory; the\n"
"same is needed to decompress). The archive is of the segmented form, as\n"
"`zubrix -S SIZE LEVEL` writes it: segments of segment_size bytes (None: 96\n"
"MiB) coded independently, on up to threads cores (0: as many as pay).\n"
"memory_limit caps the bytes of all models and buffers (None: what the\n"
"system has available).\n"
"\n"
"Feed data with compress() and end with flush(); join what they return.");

// Arguments are checked before anything is allocated, and the stream is created last. Options
// after the $ in the format can be given by keyword only.
static PyObject* Compressor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {"level", "threads", "segment_size", "memory_limit", NULL};
    int level = 6, threads = 0;
    PyObject *segment_size = NULL, *memory_limit = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i$iOO:ZubrixCompressor", keywords, &level, &threads,
                                     &segment_size, &memory_limit))
        return NULL;
    // Tested here, ahead of the library's own check, so that the message can name the value.
    if (level < 0 || level > 9) {
        PyErr_Format(PyExc_ValueError, "level must be 0..9, not %d", level);
        return NULL;
    }
    zubrix_options options;
    if (parse_options(&options, threads, segment_size, memory_limit) < 0)
        return NULL;
    Coder* self = new_coder(type);
    if (self == NULL)
        return NULL;
    int code = zubrix_compressor_create(&self->stream, level, &options, &signal_check);
    if (code != ZUBRIX_OK) {
        // The failed creation left stream NULL, so the deallocator skips freeing it. The exception
        // is raised after the object has gone.
        Py_DECREF(self);
        return raise_creation_error(code);
    }
    return (PyObject*)self;
}

PyDoc_STRVAR(Compressor_compress_doc,
"compress($self, data, /)\n--\n\n"
"Takes data (a bytes-like object) and returns the compressed bytes that are\n"
"ready, possibly none: the rest comes from later calls and from flush().");

// The buffer is exported for the whole call, so a bytearray passed in cannot be resized by another
// thread while the library reads it without the GIL.
static PyObject* Compressor_compress(Coder* self, PyObject* argument) {
    Py_buffer data;
    if (PyObject_GetBuffer(argument, &data, PyBUF_SIMPLE) < 0)
        return NULL;
    PyObject* result = NULL;
    lock_coder(self);
    // Tested after taking the lock, since another thread may have flushed the compressor while
    // this one waited.
    if (self->finished) {
        PyErr_SetString(PyExc_ValueError, "Compressor has been flushed");
    } else {
        size_t consumed;
        int ended;
        // ZUBRIX_RUN with no length limit and no kept output: a failure raises at once, even when
        // this call had already produced compressed bytes.
        result = run(self, data.buf, (size_t)data.len, -1, ZUBRIX_RUN, 0, &consumed, &ended);
    }
    PyThread_release_lock(self->lock);
    PyBuffer_Release(&data);
    return result;
}

PyDoc_STRVAR(Compressor_flush_doc,
"flush($self, /)\n--\n\n"
"Ends the input: codes what is left and returns the end of the archive.\n"
"The compressor cannot be used after this.");

static PyObject* Compressor_flush(Coder* self, PyObject* unused) {
    (void)unused;
    PyObject* result = NULL;
    lock_coder(self);
    if (self->finished) {
        PyErr_SetString(PyExc_ValueError, "Repeated call to flush()");
    } else {
        // Set before coding, so the compressor counts as ended even when the flush fails or is
        // interrupted, and a second flush() raises ValueError.
        self->finished = 1;
        size_t consumed;
        int ended;
        // With ZUBRIX_FINISH the loop in run() does not stop for lack of input; it goes on until
        // the stream reports its end or a failure.
        result = run(self, NULL, 0, -1, ZUBRIX_FINISH, 0, &consumed, &ended);
    }
    PyThread_release_lock(self->lock);
    return result;
}

// These functions take two arguments and match their METH flags, so one cast for the Coder*
// parameter is enough. The null row ends the table.
static PyMethodDef Compressor_methods[] = {
    {"compress", (PyCFunction)Compressor_compress, METH_O, Compressor_compress_doc},
    {"flush", (PyCFunction)Compressor_flush, METH_NOARGS, Compressor_flush_doc},
    {NULL, NULL, 0, NULL},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass this type, so Coder_dealloc() never
// meets an instance with extra fields.
static PyTypeObject CompressorType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "zubrix.ZubrixCompressor",
    .tp_basicsize = sizeof(Coder),
    .tp_dealloc = (destructor)Coder_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = Compressor_doc,
    .tp_methods = Compressor_methods,
    .tp_new = Compressor_new,
};

/* ZubrixDecompressor */

PyDoc_STRVAR(Decompressor_doc,
"ZubrixDecompressor(*, threads=0, memory_limit=None)\n"
"\n"
"An object that decompresses one archive incrementally, as\n"
"lzma.LZMADecompressor does. It reads both forms. Bytes of the segmented\n"
"form come out only once their segment and every one before it have passed\n"
"their checksums. Bytes after the end of the archive are kept in\n"
"unused_data; bytes there that begin no other archive mean damage (a\n"
"single-form archive, whose end nothing in it checks, may have ended early:\n"
"see end_verified). threads and memory_limit are as for ZubrixCompressor.");

static PyObject* Decompressor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {"threads", "memory_limit", NULL};
    int threads = 0;
    PyObject* memory_limit = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$iO:ZubrixDecompressor", keywords, &threads, &memory_limit))
        return NULL;
    zubrix_options options;
    if (parse_options(&options, threads, NULL, memory_limit) < 0)
        return NULL;
    // A decompressor reads the form from the archive, so the flag that parse_options() set has no
    // meaning here.
    options.segmented = 0;
    Coder* self = new_coder(type);
    if (self == NULL)
        return NULL;
    int code = zubrix_decompressor_create(&self->stream, &options, &signal_check);
    if (code != ZUBRIX_OK) {
        Py_DECREF(self);
        return raise_creation_error(code);
    }
    return (PyObject*)self;
}

/* Decompresses the pending input followed by data[0 .. size) and keeps what
 * is not consumed: as pending input, or as unused_data after the end. */
static PyObject* decompress_input(Coder* self, const char* data, size_t size, Py_ssize_t max_length, int action,
                                  int keep_output) {
    const char* input = data;
    char* joined = NULL;
    // Old input has to come before new input, and the stream takes one contiguous piece. With 300
    // bytes pending and 700 new ones, a joined block of 1000 is made; when nothing is pending the
    // caller's data is used without a copy.
    if (self->pending_size > 0) {
        // The sum is tested for overflow before the allocation, as a wrapped size would give a
        // block too small for the copies below.
        if (size > SIZE_MAX - self->pending_size || (joined = PyMem_Malloc(self->pending_size + size)) == NULL)
            return PyErr_NoMemory();
        memcpy(joined, self->pending, self->pending_size);
        if (size > 0)
            memcpy(joined + self->pending_size, data, size);
        size += self->pending_size;
        input = joined;
    }
    size_t consumed = 0;
    int ended = 0;
    PyObject* result = run(self, input, size, max_length, action, keep_output, &consumed, &ended);
    if (result == NULL) {
        PyMem_Free(joined);
        return NULL;
    }
    // Example: of 1000 bytes the stream takes 600, so 400 are left and needs_input becomes 0. With
    // nothing left it becomes 1, except when the result is exactly max_length bytes long, because
    // the stream may then hold more output.
    size_t left = size - consumed;
    if (ended) {
        self->finished = 1;
        self->needs_input = 0;
        // Asked while the stream still stands at its end; the answer is stored so that the getter
        // need not call into the stream.
        self->end_verified = zubrix_stream_archive_end(self->stream) == ZUBRIX_END_VERIFIED;
        // Copied, since input points into the caller's buffer or the joined block, and neither
        // outlives this call.
        PyObject* unused = PyBytes_FromStringAndSize(input + consumed, (Py_ssize_t)left);
        if (unused == NULL)
            Py_CLEAR(result);
        else
            Py_SETREF(self->unused_data, unused);
        // The rest now belongs to unused_data; a zero here keeps it from being stored as pending
        // input as well.
        left = 0;
    } else {
        /* Without more input the stream may still have output for a call
         * whose max_length ended this one. */
        self->needs_input = left == 0 && !(max_length >= 0 && PyBytes_GET_SIZE(result) == max_length);
    }
    if (left > 0) {
        // A fresh copy is taken before the old pending buffer and the joined block are freed. The
        // new bytes come from the caller's data or the joined block, never directly from the old
        // pending buffer.
        char* kept = PyMem_Malloc(left);
        if (kept == NULL) {
            Py_CLEAR(result);
            PyErr_NoMemory();
        } else {
            memcpy(kept, input + consumed, left);
        }
        PyMem_Free(self->pending);
        self->pending = kept;
        self->pending_size = kept == NULL ? 0 : left;
    } else {
        // The buffer itself is kept; a size of 0 makes the next call ignore it.
        self->pending_size = 0;
    }
    PyMem_Free(joined);
    return result;
}

PyDoc_STRVAR(Decompressor_decompress_doc,
"decompress($self, /, data, max_length=-1)\n--\n\n"
"Takes data (a bytes-like object) and returns the bytes restored and\n"
"verified so far. With max_length >= 0 it returns at most that many and\n"
"keeps the rest of the input for the next call (needs_input then tells\n"
"whether that call needs more data). Raises EOFError once the end of the\n"
"archive has been reached, and ZubrixError when the archive is damaged.");

// The common body of decompress() and _feed(), which differ only in the action and in what happens
// to output when a failure follows it.
static PyObject* decompress_with(Coder* self, PyObject* args, PyObject* kwargs, int action, int keep_output) {
    static char* keywords[] = {"data", "max_length", NULL};
    Py_buffer data;
    Py_ssize_t max_length = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decompress", keywords, &data, &max_length))
        return NULL;
    PyObject* result = NULL;
    lock_coder(self);
    // Checked under the lock, so a thread that waited while another reached the end gets EOFError
    // and does not call the ended stream.
    if (self->finished)
        PyErr_SetString(PyExc_EOFError, "Already at end of stream");
    else
        result = decompress_input(self, data.buf, (size_t)data.len, max_length < 0 ? -1 : max_length, action,
                                  keep_output);
    PyThread_release_lock(self->lock);
    PyBuffer_Release(&data);
    return result;
}

static PyObject* Decompressor_decompress(Coder* self, PyObject* args, PyObject* kwargs) {
    // ZUBRIX_FLUSH waits for every byte that can be restored from the input so far, so the caller
    // need not come back to collect output that was still being decoded.
    return decompress_with(self, args, kwargs, ZUBRIX_FLUSH, 0);
}

PyDoc_STRVAR(Decompressor_feed_doc,
"_feed($self, /, data, max_length=-1)\n--\n\n"
"As decompress(), but returns only what is ready, leaving the segments that\n"
"are still being restored to the workers: for a reader with more input at\n"
"hand, whose next calls keep them busy. _finish() gives the rest. A call\n"
"that meets damage returns the verified bytes before it, when there are\n"
"any, and the next call raises ZubrixError.");

static PyObject* Decompressor_feed(Coder* self, PyObject* args, PyObject* kwargs) {
    // ZUBRIX_RUN does not wait for segments still in work. Keeping the output is sound because the
    // stream repeats its failure at the next call.
    return decompress_with(self, args, kwargs, ZUBRIX_RUN, 1);
}

PyDoc_STRVAR(Decompressor_finish_doc,
"_finish($self, /, max_length=-1)\n--\n\n"
"Tells the decompressor that no more input comes and returns what is left,\n"
"at most max_length bytes when it is not negative, until eof. For an archive\n"
"cut short or damaged it returns the verified bytes first, eof staying\n"
"False, and the call after the last of them raises ZubrixError.");

static PyObject* Decompressor_finish(Coder* self, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {"max_length", NULL};
    Py_ssize_t max_length = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|n:_finish", keywords, &max_length))
        return NULL;
    PyObject* result;
    lock_coder(self);
    // Gives empty bytes at the end, where decompress() would raise EOFError, so a caller can loop
    // on _finish() until eof.
    if (self->finished)
        result = PyBytes_FromStringAndSize(NULL, 0);
    else
        result = decompress_input(self, NULL, 0, max_length < 0 ? -1 : max_length, ZUBRIX_FINISH, 1);
    PyThread_release_lock(self->lock);
    return result;
}

static PyObject* Decompressor_get_eof(Coder* self, void* closure) {
    (void)closure;
    return PyBool_FromLong(self->finished);
}

static PyObject* Decompressor_get_end_verified(Coder* self, void* closure) {
    (void)closure;
    return PyBool_FromLong(self->end_verified);
}

static PyObject* Decompressor_get_needs_input(Coder* self, void* closure) {
    (void)closure;
    return PyBool_FromLong(self->needs_input);
}

static PyObject* Decompressor_get_unused_data(Coder* self, void* closure) {
    (void)closure;
    // Waits for a decompress() under way on another thread, so the value returned is the one that
    // call leaves behind.
    lock_coder(self);
    PyObject* data = Py_NewRef(self->unused_data);
    PyThread_release_lock(self->lock);
    return data;
}

// Functions with keywords take three arguments; the cast through void (*)(void) lets them stand in
// a PyCFunction slot without a compiler warning, and METH_KEYWORDS tells the interpreter to call
// them with three.
static PyMethodDef Decompressor_methods[] = {
    {"decompress", (PyCFunction)(void (*)(void))Decompressor_decompress, METH_VARARGS | METH_KEYWORDS,
     Decompressor_decompress_doc},
    {"_feed", (PyCFunction)(void (*)(void))Decompressor_feed, METH_VARARGS | METH_KEYWORDS, Decompressor_feed_doc},
    {"_finish", (PyCFunction)(void (*)(void))Decompressor_finish, METH_VARARGS | METH_KEYWORDS,
     Decompressor_finish_doc},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef Decompressor_getset[] = {
    {"eof", (getter)Decompressor_get_eof, NULL, "True once the end of the archive has been reached.", NULL},
    {"end_verified", (getter)Decompressor_get_end_verified, NULL,
     "True once eof is reached at the end of a segmented archive, whose trailer\n"
     "checks it; False before, and for the single form, whose end only what\n"
     "follows proves (the end of the input, or another archive).", NULL},
    {"needs_input", (getter)Decompressor_get_needs_input, NULL,
     "False when decompress() can give more output without more input.", NULL},
    {"unused_data", (getter)Decompressor_get_unused_data, NULL,
     "The bytes found after the end of the archive.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

// Same struct and deallocator as the compressor type; the fields that only decompression uses are
// reached through the getters here.
static PyTypeObject DecompressorType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "zubrix.ZubrixDecompressor",
    .tp_basicsize = sizeof(Coder),
    .tp_dealloc = (destructor)Coder_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = Decompressor_doc,
    .tp_methods = Decompressor_methods,
    .tp_getset = Decompressor_getset,
    .tp_new = Decompressor_new,
};

/* Pieces of the segmented form for zubrix.distributed, which codes an
 * archive's segments on other machines and frames them itself: one segment
 * as an archive of the single form and back, and the XXH3-64 of the format
 * (docs/format.md) at once or streamed. */

PyDoc_STRVAR(compress_segment_doc,
"_compress_segment(data, level, /, threads=1)\n--\n\n"
"The archive of the single form of data (1..2147483646 bytes) at digit\n"
"level: a segment's coded bytes as the segmented form frames them.");

static PyObject* compress_segment(PyObject* module, PyObject* args, PyObject* kwargs) {
    (void)module;
    static char* keywords[] = {"", "", "threads", NULL};
    Py_buffer data;
    int level, threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*i|i:_compress_segment", keywords, &data, &level, &threads))
        return NULL;
    PyObject* result = NULL;
    // Gives 0 for an input too big for the single form, so the test below catches the upper limit
    // without naming it. Any other size gets a buffer in which the archive is sure to fit.
    size_t capacity = zubrix_compress_bound((size_t)data.len);
    if (level < 0 || level > 9 || threads < 0 || data.len == 0 || capacity == 0) {
        PyErr_SetString(PyExc_ValueError, "a segment is 1..2147483646 bytes at a level 0..9");
        goto done;
    }
    result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)capacity);
    if (result == NULL)
        goto done;
    zubrix_options options;
    // Zeros leave segmented off, which selects the single form that a frame holds.
    memset(&options, 0, sizeof options);
    options.threads = threads;
    size_t size = 0;
    int code;
    // The result object is still private to this call, so the library may write into it while
    // other threads run.
    Py_BEGIN_ALLOW_THREADS
    code = zubrix_compress(data.buf, (size_t)data.len, PyBytes_AS_STRING(result), capacity, &size, level, &options,
                           &signal_check);
    Py_END_ALLOW_THREADS
    if (code != ZUBRIX_OK) {
        Py_CLEAR(result);
        // After a signal the handler's exception is already pending and must not be replaced by a
        // ZubrixError.
        if (!(code == ZUBRIX_ERROR_STOPPED && PyErr_Occurred()))
            raise_error(code, NULL);
    } else if (_PyBytes_Resize(&result, (Py_ssize_t)size) < 0) {
        result = NULL;
    }
// Every path after the arguments were parsed comes through here, so the exported buffer is
// released exactly once; result is NULL whenever an exception is set.
done:
    PyBuffer_Release(&data);
    return result;
}

PyDoc_STRVAR(decompress_segment_doc,
"_decompress_segment(archive, length, /, threads=1)\n--\n\n"
"The data of an archive of the single form that must restore to length\n"
"bytes; ZubrixError when it is damaged or restores to another length.");

static PyObject* decompress_segment(PyObject* module, PyObject* args, PyObject* kwargs) {
    (void)module;
    static char* keywords[] = {"", "", "threads", NULL};
    Py_buffer archive;
    Py_ssize_t length;
    int threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*n|i:_decompress_segment", keywords, &archive, &length,
                                     &threads))
        return NULL;
    PyObject* result = NULL;
    if (length < 0 || threads < 0) {
        PyErr_SetString(PyExc_ValueError, "length and threads must not be negative");
        goto done;
    }
    // The buffer has exactly the expected length, so the library itself refuses an archive whose
    // header records more.
    result = PyBytes_FromStringAndSize(NULL, length);
    if (result == NULL)
        goto done;
    zubrix_options options;
    memset(&options, 0, sizeof options);
    options.threads = threads;
    size_t size = 0;
    int code;
    Py_BEGIN_ALLOW_THREADS
    code = zubrix_decompress(archive.buf, (size_t)archive.len, PyBytes_AS_STRING(result), (size_t)length, &size,
                             &options, &signal_check);
    Py_END_ALLOW_THREADS
    if (code == ZUBRIX_OK && size != (size_t)length)
        code = ZUBRIX_ERROR_DAMAGED_ARCHIVE;
    if (code == ZUBRIX_ERROR_OUTPUT_TOO_SMALL)
        code = ZUBRIX_ERROR_DAMAGED_ARCHIVE;  // the header gives a size beyond the frame's
    // Both mismatches have become ZUBRIX_ERROR_DAMAGED_ARCHIVE by now. With length 1000, a header
    // of 1200 fails for lack of room, and one of 900 decodes well but gives the wrong size.
    if (code != ZUBRIX_OK) {
        Py_CLEAR(result);
        if (!(code == ZUBRIX_ERROR_STOPPED && PyErr_Occurred()))
            raise_error(code, NULL);
    }
done:
    PyBuffer_Release(&archive);
    return result;
}

PyDoc_STRVAR(xxh3_64_doc,
"_xxh3_64(data, seed=0, /)\n--\n\n"
"XXH3-64 of data with seed (modulo 2**64), as the segmented form's\n"
"checksums and check values take it.");

// An absent seed leaves *seed alone, so the caller has to initialise it.
static int parse_seed(PyObject* value, uint64_t* seed) {
    if (value == NULL)
        return 0;
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "seed must be an integer");
        return -1;
    }
    *seed = (uint64_t)PyLong_AsUnsignedLongLongMask(value);
    // All bits set is both the conversion's failure value and a real result: a seed of -1 gives
    // 2^64 - 1. Only a pending exception tells them apart.
    return *seed == (uint64_t)-1 && PyErr_Occurred() ? -1 : 0;
}

static PyObject* xxh3_64(PyObject* module, PyObject* args) {
    (void)module;
    Py_buffer data;
    PyObject* seed_value = NULL;
    if (!PyArg_ParseTuple(args, "y*|O:_xxh3_64", &data, &seed_value))
        return NULL;
    uint64_t seed = 0, hash;
    if (parse_seed(seed_value, &seed) < 0) {
        PyBuffer_Release(&data);
        return NULL;
    }
    // The GIL is released from 65,536 bytes up; for shorter data the hash is done so quickly that
    // giving up the GIL and taking it back would not pay.
    if (data.len >= 1 << 16) {
        Py_BEGIN_ALLOW_THREADS
        hash = XXH3_64bits_withSeed(data.buf, (size_t)data.len, seed);
        Py_END_ALLOW_THREADS
    } else {
        hash = XXH3_64bits_withSeed(data.buf, (size_t)data.len, seed);
    }
    PyBuffer_Release(&data);
    return PyLong_FromUnsignedLongLong(hash);
}

/* _Hash: XXH3-64 (seed 0) of bytes given in pieces. */
typedef struct {
    // There is no lock in this object: update() and digest() hold the GIL from start to end, so
    // two threads cannot be inside the state together.
    PyObject_HEAD
    XXH3_state_t* state;
} Hash;

static PyObject* Hash_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The format without items refuses positional arguments and sets its own exception; keywords
    // are tested separately, and only that case needs the TypeError below.
    if (!PyArg_ParseTuple(args, ":_Hash") || (kwargs != NULL && PyDict_GET_SIZE(kwargs) > 0)) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "_Hash() takes no arguments");
        return NULL;
    }
    Hash* self = (Hash*)type->tp_alloc(type, 0);
    if (self == NULL)
        return NULL;
    self->state = XXH3_createState();
    // A new state must be reset before its first update; the reset without a seed selects seed 0,
    // the same default as _xxh3_64().
    if (self->state == NULL || XXH3_64bits_reset(self->state) != XXH_OK) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return (PyObject*)self;
}

static void Hash_dealloc(Hash* self) {
    XXH3_freeState(self->state);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free((PyObject*)self);
}

static PyObject* Hash_update(Hash* self, PyObject* argument) {
    Py_buffer data;
    if (PyObject_GetBuffer(argument, &data, PyBUF_SIMPLE) < 0)
        return NULL;
    // The state takes in the bytes during this call, so the buffer can be released right after it.
    XXH3_64bits_update(self->state, data.buf, (size_t)data.len);
    PyBuffer_Release(&data);
    Py_RETURN_NONE;
}

static PyObject* Hash_digest(Hash* self, PyObject* unused) {
    (void)unused;
    // Taking the digest does not alter the state: more updates may follow, and a later digest
    // covers all bytes since the start.
    return PyLong_FromUnsignedLongLong(XXH3_64bits_digest(self->state));
}

static PyMethodDef Hash_methods[] = {
    {"update", (PyCFunction)Hash_update, METH_O, "Adds bytes to the hash."},
    {"digest", (PyCFunction)Hash_digest, METH_NOARGS, "The XXH3-64 of the bytes so far, as an integer."},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject HashType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "zubrix._Hash",
    .tp_basicsize = sizeof(Hash),
    .tp_dealloc = (destructor)Hash_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "XXH3-64 (seed 0) of bytes given in pieces with update().",
    .tp_methods = Hash_methods,
    .tp_new = Hash_new,
};

/* SeekableReader */

typedef struct {
    PyObject_HEAD
    zubrix_reader* reader;
    // Serialises reads, because one reader may serve only one thread at a time and the GIL is
    // released while it decodes.
    PyThread_type_lock lock;
    // A counted reference, needed as long as the reader lives, since later reads call this object
    // again.
    PyObject* file;   /* the file object read through read_file(), or NULL */
    // Added to every offset the library asks for, so an archive may begin in the middle of a file.
    long long base;   /* its position when the reader was made */
} Reader;

// Zero-filled at load time and completed during module initialisation, which uses a null tp_name
// as the sign that this has not been done yet.
static PyTypeObject SegmentType;

/* The reader's source over a Python file object: seek, then readinto. Called
 * on the thread that called the reader, with the GIL released; an
 * exception stays set for that call to raise. */
static int64_t read_file(void* context, uint64_t offset, void* data, size_t size) {
    Reader* self = context;
    // The library calls this on the thread that entered it, so the GIL comes back with that
    // thread's state and an exception from the file is visible there afterwards.
    PyGILState_STATE state = PyGILState_Ensure();
    int64_t got = -1;
    if (size > PY_SSIZE_T_MAX)
        size = PY_SSIZE_T_MAX;
    // With base 512, a request at offset 100 seeks to 612. Each request seeks anew, so the file's
    // position may have been moved in between.
    PyObject* moved = PyObject_CallMethod(self->file, "seek", "L", (long long)(self->base + (long long)offset));
    PyObject* view = moved != NULL ? PyMemoryView_FromMemory(data, (Py_ssize_t)size, PyBUF_WRITE) : NULL;
    size_t done = 0;
    // readinto() may deliver less than asked. If 32 bytes are wanted and 20 arrive, the next round
    // reads into the slice [20, 32); only a count of 0 is taken for the end of the input.
    while (view != NULL && done < size) {
        PyObject* part = PySequence_GetSlice(view, (Py_ssize_t)done, (Py_ssize_t)size);
        PyObject* count = part != NULL ? PyObject_CallMethod(self->file, "readinto", "O", part) : NULL;
        Py_XDECREF(part);
        if (count == NULL) {
            // SIZE_MAX marks a failure. It cannot be a real count, as size was capped at
            // PY_SSIZE_T_MAX above.
            done = SIZE_MAX;
            break;
        }
        // None, which a non-blocking raw file returns when it has no data, counts as 0 and ends
        // the loop. A result that is no integer gives -1 with an exception set.
        Py_ssize_t n = count == Py_None ? 0 : PyLong_AsSsize_t(count);
        Py_DECREF(count);
        if (n < 0) {
            done = SIZE_MAX;
            break;
        }
        if (n == 0)
            break;
        done += (size_t)n;
    }
    // got stays -1 when the seek, the view or a read failed; a short count is passed on as the end
    // of the input.
    if (view != NULL && done != SIZE_MAX)
        got = (int64_t)done;
    Py_XDECREF(view);
    Py_XDECREF(moved);
    PyGILState_Release(state);
    return got;
}

static void Reader_dealloc(Reader* self) {
    // The reader is freed before the lock and the file object, because its source is this very
    // object and self->file.
    if (self->reader != NULL) {
        zubrix_reader* reader = self->reader;
        Py_BEGIN_ALLOW_THREADS  /* waits for the decoding under way */
        zubrix_reader_free(reader);
        Py_END_ALLOW_THREADS
    }
    if (self->lock != NULL)
        PyThread_free_lock(self->lock);
    Py_XDECREF(self->file);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

PyDoc_STRVAR(Reader_doc,
"SeekableReader(file, *, threads=0, memory_limit=None, cache_size=None)\n"
"\n"
"Random access into a seekable archive of the segmented form: the bytes at\n"
"any uncompressed offset, decoding only the segments that hold them, each\n"
"checked against its checksum. Opening reads only the frame headers, so the\n"
"size and the segments are known without decoding. file is a path or a\n"
"binary file object that can seek (read from its current position); archives\n"
"one after another are one address space. threads decode at once (0: as\n"
"many as pay); cache_size is the bytes of decoded segments kept (None: two\n"
"segments); memory_limit bounds all of it. An archive of the single form\n"
"cannot be entered in the middle: ZubrixError with code\n"
"ZUBRIX_ERROR_NOT_SEEKABLE.");

static PyObject* Reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {"file", "threads", "memory_limit", "cache_size", NULL};
    PyObject *file, *memory_limit = NULL, *cache_size = NULL;
    int threads = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$iOO:SeekableReader", keywords, &file, &threads,
                                     &memory_limit, &cache_size))
        return NULL;
    zubrix_options options;
    uint64_t cache = 0;
    if (parse_options(&options, threads, NULL, memory_limit) < 0 || parse_size(cache_size, "cache_size", &cache) < 0)
        return NULL;
    // The reader ignores the form option; it finds the segments from the archive's frames.
    options.segmented = 0;
    Reader* self = (Reader*)type->tp_alloc(type, 0);
    if (self == NULL)
        return NULL;
    self->lock = PyThread_allocate_lock();
    if (self->lock == NULL) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    int code;
    // Text, bytes and path objects are opened by name by the library; anything else is treated as
    // a file object that must offer tell(), seek() and readinto().
    if (PyUnicode_Check(file) || PyBytes_Check(file) || PyObject_HasAttrString(file, "__fspath__")) {
        PyObject* path = NULL;
        if (!PyUnicode_FSConverter(file, &path)) {
            Py_DECREF(self);
            return NULL;
        }
        Py_BEGIN_ALLOW_THREADS
        code = zubrix_reader_open(&self->reader, PyBytes_AS_STRING(path), &options, cache);
        Py_END_ALLOW_THREADS
        if (code == ZUBRIX_ERROR_OPEN || code == ZUBRIX_ERROR_READ) {
            // errno is turned into an exception before the references are dropped, since freeing
            // objects may change it.
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file);
            Py_DECREF(path);
            Py_DECREF(self);
            return NULL;
        }
        Py_DECREF(path);
    } else {
        // The current position becomes offset 0 of the archive, so the caller can place the file
        // at an archive inside a larger one.
        PyObject* position = PyObject_CallMethod(file, "tell", NULL);
        if (position == NULL) {
            Py_DECREF(self);
            return NULL;
        }
        self->base = PyLong_AsLongLong(position);
        Py_DECREF(position);
        // -1 is also the conversion's failure value, so the pending exception decides.
        if (self->base == -1 && PyErr_Occurred()) {
            Py_DECREF(self);
            return NULL;
        }
        // Must be set before the open call below, which already reads frame headers through
        // read_file() and so uses self->file and self->base.
        self->file = Py_NewRef(file);
        Py_BEGIN_ALLOW_THREADS
        code = zubrix_reader_open_callback(&self->reader, read_file, self, &options, cache);
        Py_END_ALLOW_THREADS
        if (PyErr_Occurred()) {
            // An exception raised by the file object goes to the caller as it is, in place of the
            // library's general read failure.
            Py_DECREF(self);
            return NULL;
        }
    }
    if (code != ZUBRIX_OK) {
        Py_DECREF(self);
        // The failed open left reader NULL, so there is no reader message to ask for and the fixed
        // text for the code is used.
        return raise_error(code, NULL);
    }
    return (PyObject*)self;
}

/* Raises the reader's failure, or the exception its file object raised. */
static PyObject* raise_reader_error(Reader* self, int code) {
    // An exception from the file object or a signal handler says more than the library's code and
    // must not be overwritten.
    if (PyErr_Occurred())
        return NULL;
    // For the library's own file reading, errno names the cause and OSError carries it. An errno
    // of 0 means the cause is unknown, and the library's message is used.
    if (code == ZUBRIX_ERROR_READ && errno != 0)
        return PyErr_SetFromErrno(PyExc_OSError);
    return raise_error(code, zubrix_reader_message(self->reader));
}

/* Reads at offset into data[0 .. length); *code gets the outcome. */
static size_t read_at(Reader* self, unsigned long long offset, void* data, size_t length, int* code) {
    // Stays 0 if the call fails before it copies anything. After a failure further on it counts
    // the sound bytes in front, which readinto() hands out and read() discards.
    size_t got = 0;
    take_lock(self->lock);
    // errno is cleared first, so that a nonzero value afterwards comes from this read and
    // raise_reader_error() can trust it to explain a read failure.
    Py_BEGIN_ALLOW_THREADS
    errno = 0;
    *code = zubrix_reader_read(self->reader, offset, data, length, &got);
    Py_END_ALLOW_THREADS
    PyThread_release_lock(self->lock);
    return got;
}

PyDoc_STRVAR(Reader_read_doc,
"read($self, offset, length, /)\n--\n\n"
"The uncompressed bytes at [offset, offset + length): fewer past the end,\n"
"none at or after it. Raises ZubrixError when any segment of the range is\n"
"damaged (nothing of the range is returned then).");

static PyObject* Reader_read(Reader* self, PyObject* args) {
    unsigned long long offset;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "Kn:read", &offset, &length))
        return NULL;
    if (length < 0) {
        PyErr_SetString(PyExc_ValueError, "length must not be negative");
        return NULL;
    }
    /* No buffer larger than what there is; one byte more where the frames end
     * early, so that a read past them gives their failure. */
    uint64_t size = 0;
    int walked = zubrix_reader_size(self->reader, &size);
    // Example: 150 bytes are indexed and 80 are asked for at offset 100. After a complete walk
    // room is 50 and the read is short; after a walk that stopped early it is 51, so the read runs
    // into the failure. Asking for 50 succeeds in both cases. The comparison with size keeps the
    // subtraction from wrapping.
    uint64_t room = (offset < size ? size - offset : 0) + (walked != ZUBRIX_OK);
    if ((uint64_t)length > room)
        length = (Py_ssize_t)room;
    PyObject* bytes = PyBytes_FromStringAndSize(NULL, length);
    if (bytes == NULL)
        return NULL;
    int code;
    size_t got = read_at(self, offset, PyBytes_AS_STRING(bytes), (size_t)length, &code);
    if (code != ZUBRIX_OK) {
        // Sound bytes before the failure are dropped with the object; readinto() is the method
        // that hands them out.
        Py_DECREF(bytes);
        return raise_reader_error(self, code);
    }
    if (got != (size_t)length && _PyBytes_Resize(&bytes, (Py_ssize_t)got) < 0)
        return NULL;
    return bytes;
}

PyDoc_STRVAR(Reader_readinto_doc,
"readinto($self, offset, buffer, /)\n--\n\n"
"Reads the bytes at offset into buffer and returns their number, as\n"
"os.preadv does: fewer past the end, 0 at or after it. When a damaged\n"
"segment ends the range, the sound bytes before it are given first and the\n"
"next read raises ZubrixError.");

static PyObject* Reader_readinto(Reader* self, PyObject* args) {
    unsigned long long offset;
    Py_buffer buffer;
    if (!PyArg_ParseTuple(args, "Kw*:readinto", &offset, &buffer))
        return NULL;
    int code;
    // The w* format has made sure that the buffer is writable, and its export keeps the memory in
    // place while the GIL is released.
    size_t got = read_at(self, offset, buffer.buf, (size_t)buffer.len, &code);
    PyBuffer_Release(&buffer);
    // With 300 sound bytes before the damage, a read of 1000 returns 300 and the failure comes up
    // when the caller goes on from there. A pending exception is raised even if bytes were read,
    // since no value may be returned with one set.
    if (code != ZUBRIX_OK && (got == 0 || PyErr_Occurred()))
        return raise_reader_error(self, code);
    return PyLong_FromSize_t(got);
}

PyDoc_STRVAR(Reader_segments_doc,
"segments($self, /)\n--\n\n"
"The segments, in order: Segment(data_offset, length, frame_offset,\n"
"coded_length) each, data_offset and length in the uncompressed data,\n"
"frame_offset where the segment's frame begins in the file (relative to\n"
"where the reader began), coded_length the coded bytes after its\n"
"28-byte frame header.");

static PyObject* Reader_segments(Reader* self, PyObject* unused) {
    (void)unused;
    size_t count = zubrix_reader_segment_count(self->reader);
    PyObject* list = PyList_New((Py_ssize_t)count);
    // A failed PyList_New() skips the loop and falls through to return NULL.
    for (size_t i = 0; list != NULL && i < count; ++i) {
        zubrix_reader_segment_info info;
        zubrix_reader_segment(self->reader, i, &info);
        PyObject* segment = PyStructSequence_New(&SegmentType);
        if (segment == NULL) {
            Py_CLEAR(list);
            break;
        }
        // Each call takes over the new reference, NULL included, so the four conversions need only
        // the one check after them.
        PyStructSequence_SetItem(segment, 0, PyLong_FromUnsignedLongLong(info.data_offset));
        PyStructSequence_SetItem(segment, 1, PyLong_FromUnsignedLongLong(info.length));
        PyStructSequence_SetItem(segment, 2, PyLong_FromLongLong(info.frame_offset));
        PyStructSequence_SetItem(segment, 3, PyLong_FromUnsignedLongLong(info.coded_length));
        if (PyErr_Occurred()) {
            Py_DECREF(segment);
            // The list still has empty slots at this point, which its deallocation allows for.
            Py_CLEAR(list);
            break;
        }
        // Hands the segment's reference to the list; the slot is fresh, so there is no old item to
        // release.
        PyList_SET_ITEM(list, (Py_ssize_t)i, segment);
    }
    return list;
}

static PyObject* Reader_get_size(Reader* self, void* closure) {
    (void)closure;
    uint64_t size = 0;
    int code = zubrix_reader_size(self->reader, &size);
    // An incomplete walk raises here although size was filled in, because a partial count could be
    // taken for the whole; indexed_size gives that count.
    if (code != ZUBRIX_OK)
        return raise_reader_error(self, code);
    return PyLong_FromUnsignedLongLong(size);
}

static PyObject* Reader_get_indexed_size(Reader* self, void* closure) {
    (void)closure;
    uint64_t size = 0;
    // The return code is left unused on purpose: the library fills in the bytes before the
    // stopping point in that case too.
    zubrix_reader_size(self->reader, &size);
    return PyLong_FromUnsignedLongLong(size);
}

static PyMethodDef Reader_methods[] = {
    {"read", (PyCFunction)Reader_read, METH_VARARGS, Reader_read_doc},
    {"readinto", (PyCFunction)Reader_readinto, METH_VARARGS, Reader_readinto_doc},
    {"segments", (PyCFunction)Reader_segments, METH_NOARGS, Reader_segments_doc},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef Reader_getset[] = {
    {"size", (getter)Reader_get_size, NULL,
     "The total uncompressed size, from the frames. Raises ZubrixError when the\n"
     "frames could not be followed to the end (damage, a cut file).", NULL},
    {"indexed_size", (getter)Reader_get_indexed_size, NULL,
     "The uncompressed bytes the frames index: all of them, or those before\n"
     "the damage that stopped the walk (they stay readable).", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyTypeObject ReaderType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "zubrix.SeekableReader",
    .tp_basicsize = sizeof(Reader),
    .tp_dealloc = (destructor)Reader_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = Reader_doc,
    .tp_methods = Reader_methods,
    .tp_getset = Reader_getset,
    .tp_new = Reader_new,
};

// The order is tied to the item numbers 0 to 3 that Reader_segments() fills; a new field needs a
// change there and in the count below.
static PyStructSequence_Field segment_fields[] = {
    {"data_offset", "the offset of its first byte in the uncompressed data"},
    {"length", "its uncompressed bytes"},
    {"frame_offset", "where its frame begins in the file"},
    {"coded_length", "its coded bytes, after the 28-byte frame header"},
    {NULL, NULL},
};

// The 4 is the number of fields that count as tuple items, so a Segment unpacks into all four.
static PyStructSequence_Desc segment_description = {
    "zubrix.Segment", "A segment of a segmented archive, as SeekableReader.segments() lists it.", segment_fields, 4,
};

/* The module */

PyDoc_STRVAR(memory_mb_doc,
"memory_mb(level, /)\n--\n\n"
"The model memory in MB that level 0..9 takes to compress or decompress.");

static PyObject* memory_mb(PyObject* module, PyObject* argument) {
    (void)module;
    long level = PyLong_AsLong(argument);
    if (level == -1 && PyErr_Occurred())
        return NULL;
    // The range is tested on the long before the cast. Where long has 64 bits, 2^32 + 6 would
    // otherwise shrink to 6 and pass for a valid level.
    int megabytes = level < 0 || level > 9 ? 0 : zubrix_memory_mb((int)level);
    if (megabytes == 0) {
        PyErr_Format(PyExc_ValueError, "level must be 0..9, not %ld", level);
        return NULL;
    }
    return PyLong_FromLong(megabytes);
}

// memory_mb() and xxh3_64() already have the plain two-argument signature and need no cast, unlike
// the two functions with keywords.
static PyMethodDef module_methods[] = {
    {"memory_mb", memory_mb, METH_O, memory_mb_doc},
    {"_compress_segment", (PyCFunction)(void (*)(void))compress_segment, METH_VARARGS | METH_KEYWORDS,
     compress_segment_doc},
    {"_decompress_segment", (PyCFunction)(void (*)(void))decompress_segment, METH_VARARGS | METH_KEYWORDS,
     decompress_segment_doc},
    {"_xxh3_64", xxh3_64, METH_VARARGS, xxh3_64_doc},
    {NULL, NULL, 0, NULL},
};

// m_size is -1 because the module keeps its state in C globals, such as ZubrixError and the static
// types, and so does not support being set up separately for each sub-interpreter.
static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    .m_name = "zubrix._zubrix",
    .m_doc = "The coders of the zubrix package; use the package zubrix.",
    .m_size = -1,
    .m_methods = module_methods,
};

PyMODINIT_FUNC PyInit__zubrix(void) {
    // The types must be ready before they are put into the module. The tp_name test keeps a second
    // initialisation in the same process from filling SegmentType again.
    if (PyType_Ready(&CompressorType) < 0 || PyType_Ready(&DecompressorType) < 0 || PyType_Ready(&ReaderType) < 0 ||
        PyType_Ready(&HashType) < 0 ||
        (SegmentType.tp_name == NULL && PyStructSequence_InitType2(&SegmentType, &segment_description) < 0))
        return NULL;
    PyObject* module = PyModule_Create(&module_definition);
    if (module == NULL)
        return NULL;
    // Becomes the class dictionary of the exception, so code exists and is None on a ZubrixError
    // that Python code raises without setting it.
    PyObject* error_fields = Py_BuildValue("{s:O}", "code", Py_None);
    if (error_fields != NULL)
        ZubrixError = PyErr_NewExceptionWithDoc(
            "zubrix.ZubrixError",
            "A failure of the zubrix library: a damaged or cut archive, a memory\n"
            "limit too low, ... str() gives the library's message, code its number.",
            NULL, error_fields);
    Py_XDECREF(error_fields);
    // PyModule_AddObjectRef() takes a reference of its own, so the global ZubrixError keeps the
    // one it was created with and stays valid for raise_error().
    if (ZubrixError == NULL || PyModule_AddObjectRef(module, "ZubrixError", ZubrixError) < 0 ||
        PyModule_AddObjectRef(module, "ZubrixCompressor", (PyObject*)&CompressorType) < 0 ||
        PyModule_AddObjectRef(module, "ZubrixDecompressor", (PyObject*)&DecompressorType) < 0 ||
        PyModule_AddObjectRef(module, "_Hash", (PyObject*)&HashType) < 0 ||
        PyModule_AddObjectRef(module, "SeekableReader", (PyObject*)&ReaderType) < 0 ||
        PyModule_AddObjectRef(module, "Segment", (PyObject*)&SegmentType) < 0 ||
        PyModule_AddIntConstant(module, "ZUBRIX_ERROR_NOT_SEEKABLE", ZUBRIX_ERROR_NOT_SEEKABLE) < 0 ||
        PyModule_AddStringConstant(module, "library_version", zubrix_version_string()) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
