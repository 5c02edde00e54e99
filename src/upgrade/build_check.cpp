// The downloaded build is run by the update script only after the agent has been stopped, so
// a build that cannot run here would leave the machine without an agent. It is checked
// before anything is stopped.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "upgrade/upgrade.hpp"

namespace agent::upgrade {
namespace {

// Twenty bytes reach the end of e_machine: e_type sits at offset 16 and e_machine at 18, two bytes
// each, so 18 + 2 = 20.
constexpr std::size_t kElfHeaderBytes = 20;  // up to and including e_machine
constexpr unsigned char kElfClass32 = 1, kElfClass64 = 2;
constexpr unsigned char kElfLittle = 1, kElfBig = 2;
constexpr std::uint16_t kElfExec = 2, kElfDyn = 3;

// Holds the three values the check compares with the host. The byte order is used only while
// reading and is not kept.
struct ElfIdentity {
  unsigned char elf_class = 0;
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
};

// Reads the two bytes at `at` and `at + 1` in the file's own byte order. Little-endian 0x3e 0x00
// gives 62, and big-endian 0x00 0x3e gives 62 as well. The caller must make sure `at + 1` lies
// inside `bytes`.
std::uint16_t read_u16(std::string_view bytes, std::size_t at, unsigned char data) {
  const auto lo = static_cast<unsigned char>(bytes[data == kElfLittle ? at : at + 1]);
  const auto hi = static_cast<unsigned char>(bytes[data == kElfLittle ? at + 1 : at]);
  return static_cast<std::uint16_t>(lo | (hi << 8));
}

// Returns nothing when the input is shorter than the header, lacks the four-byte ELF magic, or has
// a class or byte-order byte outside the two known values.
std::optional<ElfIdentity> elf_identity(std::string_view bytes) {
  if (bytes.size() < kElfHeaderBytes || bytes.substr(0, 4) != std::string_view("\x7f" "ELF", 4))
    return std::nullopt;
  ElfIdentity id;
  id.elf_class = static_cast<unsigned char>(bytes[4]);
  const auto data = static_cast<unsigned char>(bytes[5]);
  if ((id.elf_class != kElfClass32 && id.elf_class != kElfClass64) ||
      (data != kElfLittle && data != kElfBig))
    return std::nullopt;
  id.type = read_u16(bytes, 16, data);
  id.machine = read_u16(bytes, 18, data);
  return id;
}

// The machine this agent was built for, should its own file not be readable.
std::optional<ElfIdentity> compiled_identity() {
  ElfIdentity id;
  // Used only as a fallback: 8-byte pointers mean a 64-bit class.
  id.elf_class = sizeof(void*) == 8 ? kElfClass64 : kElfClass32;
#if defined(__x86_64__)
  id.machine = 62;
#elif defined(__aarch64__)
  id.machine = 183;
#elif defined(__i386__)
  id.machine = 3;
#elif defined(__arm__)
  id.machine = 40;
#elif defined(__powerpc64__)
  id.machine = 21;
#elif defined(__s390x__)
  id.machine = 22;
#elif defined(__riscv)
  id.machine = 243;
#else
  // On any other target no host identity exists, so build_refusal refuses every ELF build.
  return std::nullopt;
#endif
  return id;
}

std::optional<ElfIdentity> host_identity() {
  // Computed once per process. The running executable's own header is preferred. The compiled
  // values are used only when the file cannot be opened, one read returns fewer than 20 bytes, or
  // the header is not valid ELF.
  static const std::optional<ElfIdentity> host = [] {
    std::array<char, kElfHeaderBytes> header{};
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      const ssize_t n = ::read(fd, header.data(), header.size());
      ::close(fd);
      if (n == static_cast<ssize_t>(header.size())) {
        if (auto id = elf_identity(std::string_view(header.data(), header.size()))) return id;
      }
    }
    return compiled_identity();
  }();
  return host;
}

// Compares only the first four bytes against six magics, so no Mach-O architecture is checked.
bool is_mach_o(std::string_view bytes) {
  if (bytes.size() < 4) return false;
  static constexpr std::string_view kMagics[] = {
      {"\xfe\xed\xfa\xce", 4}, {"\xce\xfa\xed\xfe", 4}, {"\xfe\xed\xfa\xcf", 4},
      {"\xcf\xfa\xed\xfe", 4}, {"\xca\xfe\xba\xbe", 4}, {"\xbe\xba\xfe\xca", 4}};
  for (std::string_view magic : kMagics)
    if (bytes.substr(0, 4) == magic) return true;
  return false;
}

}  // namespace

// Returns the reason for refusal, or nothing when the build may run. An empty build is refused
// first. A "mac" host only needs a Mach-O magic.
std::optional<std::string> build_refusal(std::string_view build, std::string_view os_name) {
  if (build.empty()) return "the build is empty";
  if (os_name == "mac") {
    if (!is_mach_o(build)) return "the build is not a macOS executable";
    return std::nullopt;
  }
  const auto id = elf_identity(build);
  if (!id) return "the build is not an ELF executable";
  // Type 3 is accepted as well as 2 because position-independent executables carry it.
  if (id->type != kElfExec && id->type != kElfDyn)
    return fmt::format("the build is an ELF file of type {}, not an executable", id->type);
  const auto host = host_identity();
  if (!host) return "the machine type of this host is not known";
  // Machine and class must both match. A 32-bit build with the host's machine number is still
  // refused.
  if (id->machine != host->machine || id->elf_class != host->elf_class)
    return fmt::format("the build is for ELF machine {} ({}-bit), this host is {} ({}-bit)",
                       id->machine, id->elf_class == kElfClass64 ? 64 : 32, host->machine,
                       host->elf_class == kElfClass64 ? 64 : 32);
  return std::nullopt;
}

}  // namespace agent::upgrade
