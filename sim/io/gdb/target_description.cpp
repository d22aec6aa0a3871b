/*
 * Builds the register description gdb downloads and the matching list of register numbers. Both
 * are made on first use and then kept in static storage, so the views handed out stay valid. Their
 * orders must agree: the session packs g and G packets by the list, and gdb unpacks them by the
 * XML.
 */
#include "io/gdb/target_description.h"

#include <fmt/format.h>

#include <vector>

namespace s3c2440::gdb {
namespace {

// The mode field and the flags, so gdb prints "cpsr 0x600000d3 [ M=svc I F Z C ]".
constexpr const char* kStatusTypes = R"(
    <enum id="arm_mode" size="4">
      <evalue name="usr" value="16"/>
      <evalue name="fiq" value="17"/>
      <evalue name="irq" value="18"/>
      <evalue name="svc" value="19"/>
      <evalue name="abt" value="23"/>
      <evalue name="und" value="27"/>
      <evalue name="sys" value="31"/>
    </enum>
    <flags id="arm_psr" size="4">
      <field name="M" start="0" end="4" type="arm_mode"/>
      <field name="T" start="5" end="5"/>
      <field name="F" start="6" end="6"/>
      <field name="I" start="7" end="7"/>
      <field name="Q" start="27" end="27"/>
      <field name="V" start="28" end="28"/>
      <field name="C" start="29" end="29"/>
      <field name="Z" start="30" end="30"/>
      <field name="N" start="31" end="31"/>
    </flags>)";

std::string buildDescription() {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "  <architecture>arm</architecture>\n"
      "  <feature name=\"org.gnu.gdb.arm.core\">";
  xml += kStatusTypes;
  xml += "\n";
  // gdb numbers registers by their position, so r0 to r12 take 0 to 12 and sp, lr and pc, added
  // next, become 13, 14 and 15.
  for (int n = 0; n <= 12; ++n) xml += fmt::format("    <reg name=\"r{}\" bitsize=\"32\" type=\"uint32\"/>\n", n);
  xml +=
      "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
      "    <reg name=\"lr\" bitsize=\"32\"/>\n"
      "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n";
  // By position cpsr would be 16, so its number is given outright.
  xml += fmt::format("    <reg name=\"cpsr\" bitsize=\"32\" type=\"arm_psr\" regnum=\"{}\"/>\n", kCpsrRegno);
  xml += "  </feature>\n</target>\n";
  return xml;
}

std::vector<int> buildNumbers() {
  std::vector<int> numbers;
  for (int n = 0; n < 16; ++n) numbers.push_back(n);
  // Last here as in the XML, making 17 entries.
  numbers.push_back(kCpsrRegno);
  return numbers;
}

}  // namespace

std::span<const int> registerNumbers() {
  static const std::vector<int> numbers = buildNumbers();
  return numbers;
}

// Numbers 16 to 24 lie in the gap before cpsr and are refused.
bool isRegister(int regno) { return (regno >= 0 && regno < 16) || regno == kCpsrRegno; }

std::string_view targetDescription() {
  static const std::string xml = buildDescription();
  return xml;
}

}  // namespace s3c2440::gdb
