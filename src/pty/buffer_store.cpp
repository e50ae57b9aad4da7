/*
 * Keeps the newest output of each session, and a count of all bytes appended to it that trimming
 * does not lower. `append` does the trimming, so `get` just copies what is left.
 */
#include "pty/buffer_store.hpp"

#include "lib/utf8.hpp"

namespace keldora::pty {

void BufferStore::add(const std::string& id) {
  entries_.try_emplace(id);
}

uint64_t BufferStore::append(const std::string& id, std::string_view text) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return 0;
  Entry& entry = it->second;
  const uint64_t offset = entry.written;
  entry.written += text.size();
  entry.text += text;
  if (entry.text.size() - entry.start > kLimit) {
    entry.start = char_boundary_at_or_after(entry.text, entry.text.size() - kLimit);
  }
  // With 4,096-byte ASCII appends to a full history, `start` reaches 102,400 at the 25th, and the
  // erase leaves 100,000 bytes.
  if (entry.start >= kLimit) {
    entry.text.erase(0, entry.start);
    entry.start = 0;
  }
  return offset;
}

std::string BufferStore::get(const std::string& id) const {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  return it->second.text.substr(it->second.start);
}

uint64_t BufferStore::written(const std::string& id) const {
  const auto it = entries_.find(id);
  return it == entries_.end() ? 0 : it->second.written;
}

void BufferStore::remove(const std::string& id) {
  entries_.erase(id);
}

void BufferStore::clear() {
  entries_.clear();
}

}  // namespace keldora::pty
