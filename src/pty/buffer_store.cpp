#include "pty/buffer_store.hpp"

#include "lib/utf8.hpp"

namespace keldora::pty {

void BufferStore::add(const std::string& id) {
  entries_.try_emplace(id);
}

void BufferStore::append(const std::string& id, std::string_view text) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  entry.text += text;
  if (entry.text.size() - entry.start > kLimit) {
    entry.start = char_boundary_at_or_after(entry.text, entry.text.size() - kLimit);
  }
  if (entry.start >= kLimit) {
    entry.text.erase(0, entry.start);
    entry.start = 0;
  }
}

std::string BufferStore::get(const std::string& id) const {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  return it->second.text.substr(it->second.start);
}

void BufferStore::remove(const std::string& id) {
  entries_.erase(id);
}

void BufferStore::clear() {
  entries_.clear();
}

}  // namespace keldora::pty
