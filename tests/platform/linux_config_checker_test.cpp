/*
 * Checks what the configuration checker reports about a machine: MAC address, serial number,
 * system version and architecture. Most tests fill a FakeMachineFacts, hand it to a checker as a
 * shared pointer and compare the answers, so a fact changed later in the test is seen by the same
 * checker. The last test asks the real machine, where only the form of an answer can be known.
 */
#include "platform/linux_config_checker.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_machine_facts.h"

namespace {

using brevanto::test::FakeMachineFacts;
using platform::NetworkInterface;

// The first five address bytes are fixed, so the last one tells which interface was chosen: 0xef
// gives 00.1c.42.ab.cd.ef.
NetworkInterface interfaceOf(const char* name, unsigned index, bool physical, std::uint8_t last,
                             bool loopback = false) {
  NetworkInterface i;
  i.name = name;
  i.index = index;
  i.physical = physical;
  i.loopback = loopback;
  i.address = {0x00, 0x1c, 0x42, 0xab, 0xcd, last};
  return i;
}

TEST(LinuxConfigChecker, TheMacAddressIsThePrimaryInterfacesInDottedHex) {
  struct Case {
    const char* shows;
    std::optional<std::vector<NetworkInterface>> interfaces;
    const char* mac;
  };
  // Index 1 is lower than that of eth1 in the same case, so this interface would win if its
  // all-zero address counted.
  NetworkInterface zero = interfaceOf("eth9", 1, true, 0);
  zero.address = {};
  // A list that cannot be had and a list without a usable interface are different answers:
  // NotFound for nullopt, 0x00000005 for an empty list or one with only loopback and virtual
  // interfaces. The loopback entry is marked physical, so that flag alone must not qualify it.
  const Case cases[] = {
      {"interfaces cannot be listed", std::nullopt, "NotFound"},
      {"no interface at all", std::vector<NetworkInterface>{}, "0x00000005"},
      {"only loopback and virtual ones", std::vector{interfaceOf("lo", 1, true, 1, true), interfaceOf("veth0", 2, false, 2)},
       "0x00000005"},
      {"one physical interface", std::vector{interfaceOf("docker0", 1, false, 1), interfaceOf("eth0", 3, true, 0xef)},
       "00.1c.42.ab.cd.ef"},
      {"the lowest index wins, whatever the listing order",
       std::vector{interfaceOf("wlan0", 4, true, 4), interfaceOf("eth0", 2, true, 2)}, "00.1c.42.ab.cd.02"},
      {"an all-zero address does not count", std::vector{zero, interfaceOf("eth1", 5, true, 5)}, "00.1c.42.ab.cd.05"},
  };
  for (const Case& c : cases) {
    auto facts = std::make_shared<FakeMachineFacts>();
    facts->interfaces = c.interfaces;
    EXPECT_EQ(LinuxConfigChecker(facts).getMacAddress(), c.mac) << c.shows;
  }
}

TEST(LinuxConfigChecker, TheSerialNumberIsDerivedFromTheMachineIdWithoutRevealingIt) {
  auto facts = std::make_shared<FakeMachineFacts>();
  facts->id = "4f1c2d9a8b7e4c3d9e8f7a6b5c4d3e2f";
  LinuxConfigChecker checker(facts);
  const std::string serial = checker.getSerialNumber();
  EXPECT_EQ(serial.size(), 32u);
  EXPECT_EQ(serial.find_first_not_of("0123456789abcdef"), std::string::npos) << serial;
  // The first eight digits of the machine id must not appear anywhere in the serial number.
  EXPECT_EQ(serial.find(facts->id.substr(0, 8)), std::string::npos);
  EXPECT_EQ(checker.getSerialNumber(), serial);  // stable
  EXPECT_EQ(LinuxConfigChecker(facts).getSerialNumber(), serial);

  // Only the last digit differs. The existing checker must notice, so an answer kept from the
  // first call would fail here.
  facts->id = "4f1c2d9a8b7e4c3d9e8f7a6b5c4d3e2e";
  EXPECT_NE(checker.getSerialNumber(), serial);
  facts->id.clear();
  // Without a machine id there is no serial number, rather than one derived from empty text.
  EXPECT_EQ(checker.getSerialNumber(), "");
}

TEST(LinuxConfigChecker, VersionAndArchitectureComeFromTheKernelName) {
  struct Case {
    std::optional<platform::SystemName> name;
    const char* version;
    const char* architecture;
  };
  // x86_64 and aarch64 get shorter names, and another machine name such as riscv64 passes through
  // unchanged. Without a kernel name both answers are empty.
  const Case cases[] = {
      {platform::SystemName{"Linux", "6.1.0-18-amd64", "x86_64"}, "Linux 6.1.0-18-amd64", "x64"},
      {platform::SystemName{"Linux", "6.6.0", "aarch64"}, "Linux 6.6.0", "arm64"},
      {platform::SystemName{"Linux", "5.10.0", "riscv64"}, "Linux 5.10.0", "riscv64"},
      {std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    auto facts = std::make_shared<FakeMachineFacts>();
    facts->name = c.name;
    LinuxConfigChecker checker(facts);
    EXPECT_EQ(checker.getOsVersion(), c.version);
    EXPECT_EQ(checker.getArchitecture(), c.architecture);
  }
}

TEST(LinuxConfigChecker, ThisMachineAnswersInTheSameForms) {
  auto checker = LinuxConfigChecker::create();
  EXPECT_TRUE(checker->getOsVersion().starts_with("Linux ")) << checker->getOsVersion();
  EXPECT_FALSE(checker->getArchitecture().empty());
  const std::string mac = checker->getMacAddress();
  // Six pairs of digits and five dots make 17 characters, with the first dot at 2 and the last at
  // 14. The size is tested first, so a shorter answer is not indexed out of range.
  const bool dotted = mac.size() == 17 && mac[2] == '.' && mac[14] == '.';
  EXPECT_TRUE(dotted || mac == "0x00000005" || mac == "NotFound") << mac;
  const std::string serial = checker->getSerialNumber();
  EXPECT_TRUE(serial.empty() || serial.size() == 32u) << serial;
  EXPECT_EQ(checker->getSerialNumber(), serial);
}

}  // namespace
