// The receiver's copy of the last complete frame's slots, shared with the
// sender. The receiver writes it without ever waiting for the sender; the
// sender reads a consistent 512 bytes, retrying in the rare case that a
// write ran during its read (a sequence lock over word-sized atomics), so a
// datagram never carries half an old frame and half a new one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

class FrameCopy {
public:
    static constexpr std::size_t kSlots = 512;
    static constexpr std::size_t kWords = kSlots / sizeof(std::uint64_t);

    // Copies the first `count` slots; the rest keep their values.
    void store(const std::uint8_t* source, std::size_t count)
    {
        if (count > kSlots) count = kSlots;
        std::array<std::uint64_t, kWords> words;
        for (std::size_t w = 0; w < kWords; ++w) words[w] = words_[w].load(std::memory_order_relaxed);
        std::memcpy(words.data(), source, count);
        const std::uint64_t s = sequence_.load(std::memory_order_relaxed);
        sequence_.store(s + 1, std::memory_order_relaxed);
        // Release on every word: a reader that sees any new word also sees
        // the odd sequence number stored before it.
        for (std::size_t w = 0; w < kWords; ++w) words_[w].store(words[w], std::memory_order_release);
        sequence_.store(s + 2, std::memory_order_release);
    }

    void load(std::uint8_t* out) const
    {
        std::array<std::uint64_t, kWords> words;
        for (;;) {
            const std::uint64_t before = sequence_.load(std::memory_order_acquire);
            if (before & 1) continue;
            for (std::size_t w = 0; w < kWords; ++w) words[w] = words_[w].load(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == before) break;
        }
        std::memcpy(out, words.data(), kSlots);
    }

    std::array<std::uint8_t, kSlots> snapshot() const
    {
        std::array<std::uint8_t, kSlots> out;
        load(out.data());
        return out;
    }

private:
    std::atomic<std::uint64_t> sequence_{0};
    std::array<std::atomic<std::uint64_t>, kWords> words_{};
};
