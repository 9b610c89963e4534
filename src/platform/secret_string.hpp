#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace sorvanel::platform {

// A secret held in memory: its bytes are wiped when it is dropped, when it is
// moved from and when it is reassigned. It never prints its content, so a
// failing test or a stray log line shows only its length.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view bytes);
  // Takes the text and wipes the caller's buffer.
  explicit SecretString(std::string&& bytes);
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  std::string_view view() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  // A deliberate copy; the caller owns (and should wipe) what it gets.
  SecretString clone() const { return SecretString(view()); }

  friend bool operator==(const SecretString& a, std::string_view b) noexcept {
    return a.view() == b;
  }

 private:
  void wipe() noexcept;

  std::string bytes_;
};

// Overwrites every byte `s` holds, including spare capacity, then empties it.
void wipe_string(std::string& s) noexcept;

// Shown as "<secret: N bytes>" by streams and by GoogleTest.
std::ostream& operator<<(std::ostream& os, const SecretString& s);
void PrintTo(const SecretString& s, std::ostream* os);

}  // namespace sorvanel::platform
