/*
 * Checks a hash table of 16-byte slots in groups of four against fixed reference numbers. scramble
 * turns a hash into a check byte and a home offset; find looks for the check byte in three slots
 * of the home group and, when none matches, claims one of the four by their priorities. The tests
 * write check bytes and priorities straight into the table's memory to force a choice, and they
 * make their own tables, so they share no state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "model/slot_table.h"

namespace zubrix::detail {
namespace {

constexpr uint32_t kSizeN0 = 2097152;

// scramble(1) is 0xE8CFF801. Its top byte, 0xE8 = 232, is the check byte; the value shifted left
// by 4 and masked with size - 16 is the home offset, 0x1F8010 = 2064400, which is slot 129025.
TEST(SlotTable, ScramblesToTheReferenceCheckByteAndHomeSlot) {
    EXPECT_EQ(SlotTable::scramble(1), 3905943553u);
    EXPECT_EQ(SlotTable::scramble(0), 0u);
    SlotTable table;
    ASSERT_TRUE(table.create(kSizeN0));
    uint8_t* slot = table.find(1);
    EXPECT_EQ(slot - table.slots(), 2064400);
    EXPECT_EQ((slot - table.slots()) / 16, 129025);
    EXPECT_EQ(slot[0], 232);
    for (int b = 1; b < 16; ++b) EXPECT_EQ(slot[b], 0) << "byte " << b;
}

// A hash of 0 scrambles to check byte 0, which a fresh slot already holds. The lookup thus counts
// as found, not claimed, and clears nothing.
TEST(SlotTable, CheckByteZeroMatchesAnEmptyHomeSlotWithoutWriting) {
    SlotTable table;
    ASSERT_TRUE(table.create(kSizeN0));
    table.slots()[1] = 0;  // the home slot of h = 0 is slot 0
    uint8_t* slot = table.find(0);
    EXPECT_EQ(slot, table.slots());
    table.slots()[5] = 33;  // a state the predictor wrote
    EXPECT_EQ(table.find(0), table.slots());
    EXPECT_EQ(table.slots()[5], 33) << "a found slot is returned unchanged";
}

TEST(SlotTable, SecondLookupFindsTheClaimedSlotUnchanged) {
    SlotTable table;
    ASSERT_TRUE(table.create(kSizeN0));
    for (uint32_t h : {1u, 77u, 0xDEADBEEFu}) {
        uint8_t* slot = table.find(h);
        slot[1] = 12;
        slot[9] = 99;
        EXPECT_EQ(table.find(h), slot) << "h = " << h;
        EXPECT_EQ(slot[1], 12);
        EXPECT_EQ(slot[9], 99);
    }
}

// Replacement inside the group of home slot i: priorities (byte 1) of the
// slots i, i^16, i^32, i^48 -> the slot claimed. All comparisons are strict
// and unsigned, and i^48 is weighed only when the first test kept i.
TEST(SlotTable, ClaimsTheSlotTheReplacementRuleChooses) {
    // Traced: in 9 5 5 0 home exceeds a neighbour, so 16 is taken, and 5 > 5 fails to move it on
    // to 32. In 200 30 10 0 the step from 16 to 32 happens, as 30 > 10. In 3 7 4 1 home stays at
    // first, then 3 > 1 gives 48. In 6 5 9 0 the slot is 16, and the 0 at 48 is not weighed.
    const struct {
        uint8_t priority[4];
        uint32_t claimed;  // XOR with the home offset
    } cases[] = {
        {{0, 0, 0, 0}, 0},       {{7, 7, 7, 7}, 0},          {{9, 5, 5, 0}, 16},   {{3, 7, 4, 1}, 48},
        {{200, 30, 10, 0}, 32},  {{200, 100, 100, 255}, 16}, {{4, 4, 3, 9}, 32},   {{1, 2, 3, 0}, 48},
        {{100, 200, 200, 250}, 0}, {{5, 9, 5, 4}, 48},       {{6, 5, 9, 0}, 16},
    };
    const uint32_t h = 1;
    const uint32_t home = 2064400;
    const uint8_t check = 232;
    for (const auto& c : cases) {
        SlotTable table;
        ASSERT_TRUE(table.create(kSizeN0));
        // home & 63 is 16, so home is the second slot of its group and home ^ 16 the first, at
        // 2064384.
        uint8_t* group = table.slots() + (home & ~63u);
        for (int s = 0; s < 4; ++s) {
            uint8_t* slot = table.slots() + (home ^ (16u * s));
            // Check bytes 233 to 236, none equal to 232, so find has to replace a slot. The
            // nonzero filler below makes the clearing visible.
            slot[0] = static_cast<uint8_t>(check + 1 + s);
            slot[1] = c.priority[s];
            for (int b = 2; b < 16; ++b) slot[b] = static_cast<uint8_t>(0xA0 + b);
        }
        std::vector<uint8_t> before(group, group + 64);
        uint8_t* claimed = table.find(h);
        const std::string name = "priorities " + std::to_string(c.priority[0]) + " " + std::to_string(c.priority[1]) +
                                 " " + std::to_string(c.priority[2]) + " " + std::to_string(c.priority[3]);
        ASSERT_EQ(claimed - table.slots(), static_cast<std::ptrdiff_t>(home ^ c.claimed)) << name;
        EXPECT_EQ(claimed[0], check) << name;
        for (int b = 1; b < 16; ++b) EXPECT_EQ(claimed[b], 0) << name << " byte " << b;
        for (int off = 0; off < 64; ++off) {
            if (group + off < claimed || group + off >= claimed + 16) {
                EXPECT_EQ(group[off], before[off]) << name << " offset " << off;
            }
        }
    }
}

TEST(SlotTable, ContextClaimedIntoTheFourthSlotIsNotFoundAgain) {
    SlotTable table;
    ASSERT_TRUE(table.create(kSizeN0));
    const uint32_t home = 2064400;
    const uint8_t priorities[4] = {3, 7, 4, 1};
    for (int s = 0; s < 4; ++s) {
        table.slots()[home ^ (16u * s)] = static_cast<uint8_t>(1 + s);
        table.slots()[(home ^ (16u * s)) + 1] = priorities[s];
    }
    // No check byte matches, and 3 exceeds only the 1, so the slot at 48 is claimed. A lookup does
    // not compare the check byte there, so the next one misses it and claims the home slot, and
    // the old entry stays behind.
    uint8_t* fourth = table.find(1);
    ASSERT_EQ(fourth - table.slots(), static_cast<std::ptrdiff_t>(home ^ 48));
    fourth[1] = 5;  // its first state moves on
    uint8_t* again = table.find(1);
    EXPECT_EQ(again - table.slots(), static_cast<std::ptrdiff_t>(home)) << "p(i) = 3 no longer exceeds p(i^48) = 5";
    EXPECT_EQ(fourth[0], 232);
    EXPECT_EQ(fourth[1], 5);
}

TEST(SlotTable, LookupsStayInTheHomeGroupInsideTheTable) {
    for (uint32_t size : {64u, 4096u, kSizeN0}) {
        SlotTable table;
        ASSERT_TRUE(table.create(size));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(table.slots()) % 64, 0u);
        uint32_t h = 12345;
        for (int n = 0; n < 20000; ++n) {
            h = h * 1103515245u + 12345u;
            uint32_t home = (SlotTable::scramble(h) << 4) & (size - 16);
            std::ptrdiff_t offset = table.find(h) - table.slots();
            ASSERT_GE(offset, 0);
            ASSERT_LT(offset, static_cast<std::ptrdiff_t>(size));
            ASSERT_EQ(offset % 16, 0);
            // Bits 4 and 5 pick the slot within the 64-byte group; with them masked off, both
            // sides are the start of the group.
            ASSERT_EQ(static_cast<uint32_t>(offset) & ~48u, home & ~48u) << "h = " << h;
        }
    }
}

}  // namespace
}  // namespace zubrix::detail
