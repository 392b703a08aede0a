/*
 * Turns AMF0 bytes into AmfValue trees and back. AmfReader::Read clears the target and hands it to
 * ReadValue, which takes one marker byte and passes the rest to a helper; the helpers for objects
 * and arrays call ReadValue again, one level deeper. The helpers share offset_, which moves
 * forward only after Need has found the bytes, and error_, where the first failure stays and stops
 * later reads. WriteAmf mirrors this by recursing through PutProperties and strict array items,
 * and reports no errors.
 */
#include "Amf0.h"

#include <cstring>

#include "ByteOrder.h"

namespace Halvex {
namespace Server {
namespace {

// The type byte in front of a value; 0x09 instead closes a property list. Bytes with no entry,
// such as 0x04, end in ReadValue's default case as an error.
enum Marker : unsigned char {
  NumberMarker = 0x00,
  BooleanMarker = 0x01,
  StringMarker = 0x02,
  ObjectMarker = 0x03,
  NullMarker = 0x05,
  UndefinedMarker = 0x06,
  ReferenceMarker = 0x07,
  EcmaArrayMarker = 0x08,
  ObjectEndMarker = 0x09,
  StrictArrayMarker = 0x0A,
  DateMarker = 0x0B,
  LongStringMarker = 0x0C,
  UnsupportedMarker = 0x0D,
  XmlDocumentMarker = 0x0F,
  TypedObjectMarker = 0x10,
  Amf3Marker = 0x11,
};

void PutDouble(std::vector<unsigned char>& out, double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  PutBigEndian(out, bits, 8);
}

void PutKey(std::vector<unsigned char>& out, const std::string& key) {
  // A key is a short string; one longer is cut rather than misframed.
  const size_t size = key.size() > 0xFFFF ? 0xFFFF : key.size();
  PutBigEndian(out, size, 2);
  out.insert(out.end(), key.begin(),
             key.begin() + static_cast<std::ptrdiff_t>(size));
}

// The list carries no count of its own: a zero key length and the end marker, 00 00 09, close it,
// which is what ReadProperties looks for.
void PutProperties(
    std::vector<unsigned char>& out,
    const std::vector<std::pair<std::string, AmfValue>>& properties) {
  for (const auto& property : properties) {
    PutKey(out, property.first);
    WriteAmf(out, property.second);
  }
  out.push_back(0);
  out.push_back(0);
  out.push_back(ObjectEndMarker);
}

}  // namespace

AmfValue AmfValue::Number(double value) {
  AmfValue amf;
  amf.type = Type::Number;
  amf.number = value;
  return amf;
}

AmfValue AmfValue::Boolean(bool value) {
  AmfValue amf;
  amf.type = Type::Boolean;
  amf.boolean = value;
  return amf;
}

AmfValue AmfValue::String(std::string value) {
  AmfValue amf;
  amf.type = Type::String;
  amf.string = std::move(value);
  return amf;
}

AmfValue AmfValue::Null() {
  AmfValue amf;
  amf.type = Type::Null;
  return amf;
}

AmfValue AmfValue::Object(
    std::vector<std::pair<std::string, AmfValue>> properties) {
  AmfValue amf;
  amf.type = Type::Object;
  amf.properties = std::move(properties);
  return amf;
}

// Scans in order, so of duplicate keys the first one wins. The pointer leads into properties and
// dies when that vector is changed or destroyed.
const AmfValue* AmfValue::Find(std::string_view name) const {
  for (const auto& property : properties) {
    if (property.first == name) return &property.second;
  }
  return nullptr;
}

// False with an empty Error() means the window is used up, and value is then left untouched. After
// a failure part way, value may hold the part already read.
bool AmfReader::Read(AmfValue& value) {
  if (!error_.empty() || AtEnd()) return false;
  value = AmfValue();
  return ReadValue(value, 0);
}

bool AmfReader::Fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  return false;
}

// Subtracting keeps the test free of overflow: offset_ never passes size_, while offset_ + bytes
// could wrap for a huge `bytes`.
bool AmfReader::Need(size_t bytes) {
  if (size_ - offset_ < bytes) return Fail("AMF value cut off");
  return true;
}

bool AmfReader::ReadUtf8(std::string& out, size_t lengthBytes) {
  if (!Need(lengthBytes)) return false;
  const size_t length = ReadBigEndian(data_ + offset_, lengthBytes);
  offset_ += lengthBytes;
  // Only a four-byte length can reach this limit; a two-byte one ends at 65,535.
  if (length > AmfLimits::MaxStringBytes)
    return Fail("AMF string over the limit");
  if (!Need(length)) return false;
  out.assign(reinterpret_cast<const char*>(data_ + offset_), length);
  offset_ += length;
  return true;
}

bool AmfReader::ReadProperties(
    std::vector<std::pair<std::string, AmfValue>>& properties, int depth) {
  for (;;) {
    std::string key;
    if (!ReadUtf8(key, 2)) return false;
    // An empty key is not a property but the start of the end sequence, so the byte after it must
    // be the end marker.
    if (key.empty()) {
      if (!Need(1)) return false;
      if (data_[offset_] != ObjectEndMarker)
        return Fail("AMF object without its end");
      ++offset_;
      return true;
    }
    AmfValue value;
    if (!ReadValue(value, depth)) return false;
    properties.emplace_back(std::move(key), std::move(value));
  }
}

bool AmfReader::ReadNumber(AmfValue& value, bool date) {
  const size_t bytes = date ? 10 : 8;
  if (!Need(bytes)) return false;
  // ReadBigEndian returns 32 bits, so the double is joined from two halves; the high one is
  // widened before the shift so that no bits are lost.
  uint64_t bits = (uint64_t{ReadBigEndian(data_ + offset_, 4)} << 32) |
                  ReadBigEndian(data_ + offset_ + 4, 4);
  std::memcpy(&value.number, &bits, sizeof bits);
  offset_ += bytes;  // a date's time zone is ignored, as it should be
  value.type = date ? AmfValue::Type::Date : AmfValue::Type::Number;
  return true;
}

bool AmfReader::ReadStrictArray(AmfValue& value, int depth) {
  if (!Need(4)) return false;
  const size_t count = ReadBigEndian(data_ + offset_, 4);
  offset_ += 4;
  // Each value takes a byte at least: a count the window cannot hold is
  // refused before anything is reserved for it.
  if (count > AmfLimits::MaxValues) return Fail("too many AMF values");
  if (count > size_ - offset_)
    return Fail("AMF array count over what was sent");
  value.type = AmfValue::Type::StrictArray;
  value.items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    value.items.emplace_back();
    if (!ReadValue(value.items.back(), depth)) return false;
  }
  return true;
}

bool AmfReader::ReadValue(AmfValue& value, int depth) {
  // The value given to Read has depth 0, so depth 32 still passes and 33 fails. This bounds the
  // recursion, and with it the stack.
  if (depth > AmfLimits::MaxDepth) return Fail("AMF nested too deep");
  // values_ is not reset between Read calls: it counts across the reader's whole window. A strict
  // array counts too, so one of 4,096 items fails on its last item even as the first value.
  if (++values_ > AmfLimits::MaxValues) return Fail("too many AMF values");
  if (!Need(1)) return false;
  const unsigned char marker = data_[offset_++];
  switch (marker) {
    case NumberMarker:
    case DateMarker: return ReadNumber(value, marker == DateMarker);
    case BooleanMarker:
      if (!Need(1)) return false;
      value.type = AmfValue::Type::Boolean;
      value.boolean = data_[offset_++] != 0;
      return true;
    case StringMarker:
      value.type = AmfValue::Type::String;
      return ReadUtf8(value.string, 2);
    case LongStringMarker:
    case XmlDocumentMarker:
      value.type = AmfValue::Type::String;
      return ReadUtf8(value.string, 4);
    case NullMarker: value.type = AmfValue::Type::Null; return true;
    case UndefinedMarker:
    case UnsupportedMarker: value.type = AmfValue::Type::Undefined; return true;
    // The class name is read to step past it and then dropped; the result is a plain Object, and
    // WriteAmf writes it as one.
    case TypedObjectMarker: {
      std::string className;
      if (!ReadUtf8(className, 2)) return false;
      value.type = AmfValue::Type::Object;
      return ReadProperties(value.properties, depth + 1);
    }
    case ObjectMarker:
      value.type = AmfValue::Type::Object;
      return ReadProperties(value.properties, depth + 1);
    case EcmaArrayMarker:
      // The count is only a hint (encoders get it wrong); the end marker
      // ends the array.
      if (!Need(4)) return false;
      offset_ += 4;
      value.type = AmfValue::Type::EcmaArray;
      return ReadProperties(value.properties, depth + 1);
    case StrictArrayMarker: return ReadStrictArray(value, depth + 1);
    case ReferenceMarker: return Fail("AMF references are not accepted");
    case Amf3Marker: return Fail("AMF3 values are not accepted");
    default: return Fail("unknown AMF type " + std::to_string(marker));
  }
}

void WriteAmf(std::vector<unsigned char>& out, const AmfValue& value) {
  switch (value.type) {
    case AmfValue::Type::Number:
      out.push_back(NumberMarker);
      PutDouble(out, value.number);
      return;
    case AmfValue::Type::Boolean:
      out.push_back(BooleanMarker);
      out.push_back(value.boolean ? 1 : 0);
      return;
    case AmfValue::Type::String:
      // 65,535 bytes still go out with the length FF FF; 65,536 need the long form, 00 01 00 00.
      if (value.string.size() > 0xFFFF) {
        out.push_back(LongStringMarker);
        PutBigEndian(out, value.string.size(), 4);
      } else {
        out.push_back(StringMarker);
        PutBigEndian(out, value.string.size(), 2);
      }
      out.insert(out.end(), value.string.begin(), value.string.end());
      return;
    case AmfValue::Type::Object:
      out.push_back(ObjectMarker);
      PutProperties(out, value.properties);
      return;
    case AmfValue::Type::Null: out.push_back(NullMarker); return;
    case AmfValue::Type::Undefined: out.push_back(UndefinedMarker); return;
    case AmfValue::Type::EcmaArray:
      out.push_back(EcmaArrayMarker);
      PutBigEndian(out, value.properties.size(), 4);
      PutProperties(out, value.properties);
      return;
    case AmfValue::Type::StrictArray:
      out.push_back(StrictArrayMarker);
      PutBigEndian(out, value.items.size(), 4);
      for (const AmfValue& item : value.items) WriteAmf(out, item);
      return;
    case AmfValue::Type::Date:
      out.push_back(DateMarker);
      PutDouble(out, value.number);
      // Two zero bytes stand for the time zone, which ReadNumber counts in its ten bytes.
      out.push_back(0);
      out.push_back(0);
      return;
  }
}

}  // namespace Server
}  // namespace Halvex
