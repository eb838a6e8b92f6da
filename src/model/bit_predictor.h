// BitPredictor: the whole model. pr() is the 12-bit probability that the
// next bit is 1 (2048 before the first update); update(bit) learns the coded
// bit and computes pr() for the next one. The coder calls update() for every
// bit, most significant bit of each byte first, in the same order on both
// sides, so compressor and decompressor see the same probabilities.
//
// Seven predictions are mixed: the match predictor, then six probability maps
// fed the bit-history states of the order-1 context (a direct table) and of
// the order-2, 3, 4, 6 and word contexts (hashed into the slot table). Two
// refinement maps adjust the mix under the partial byte and the last byte.
//
// Read me first: the six state pointers may name the same byte, and each
// advances it once per bit in turn. At the start of a run pointers 1..5 walk
// the order-1 table (they only move by in-slot steps until the first lookup at
// the fourth bit), and equal context values share one slot. Keep that
// aliasing exactly: it decides the archive bytes.
//
// create() must succeed before the first update(); it sizes the tables from
// modelSize (2^20 .. 2^29), takes huge pages for them when the expected
// input length makes them pay, and returns false when memory cannot be had.
#pragma once

#include <cstdint>

#include "model/match_predictor.h"
#include "model/slot_table.h"
#include "toolkit/interp_map.h"
#include "toolkit/logistic_mixer.h"
#include "toolkit/prob_map.h"

namespace zubrix {

class BitPredictor {
public:
    BitPredictor();
    BitPredictor(const BitPredictor&) = delete;
    BitPredictor& operator=(const BitPredictor&) = delete;

    bool create(uint32_t modelSize, int64_t inputBytes = 0);
    bool created() const { return created_; }

    int pr() const { return pr_; }
    // Learns the bit and returns the new pr().
    int update(int bit);

    // Read-only views of the context state, for tests.
    uint32_t partialByte() const { return c0_; }
    int bitCount() const { return bitCount_; }
    uint32_t history() const { return c4_; }
    uint32_t context(int k) const { return ctx_[k]; }

private:
    void prefetchLookups() const;
    void prefetchNextBit() const;

    int pr_ = 2048;
    bool created_ = false;

    uint32_t c0_ = 1;
    int bitCount_ = 0;
    uint32_t c4_ = 0;
    uint32_t ctx_[6] = {};
    // Where the states for the next bit lie: the order-1 state, and byte
    // inSlot_ of the current slot of each hashed context (slot_[0] unused).
    // Until the first lookup the "slots" are the start of the order-1 table.
    uint8_t* order1State_;
    uint8_t* slot_[6];
    uint32_t inSlot_ = 0;

    SlotTable slots_;
    ProbMap maps_[6];
    InterpMap refine1_;
    InterpMap refine2_;
    LogisticMixer mixer_;
    MatchPredictor match_;

    ZeroedArray<uint8_t> order1_;
};

}  // namespace zubrix
