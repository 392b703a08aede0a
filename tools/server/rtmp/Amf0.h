// Amf0: the values RTMP commands and metadata are written in, read from a
// bounded window and written into a byte vector.
//
// Reading checks every length against the bytes that are left and against
// AmfLimits before anything is allocated: a string longer than the window, a
// count that cannot fit, nesting deeper than MaxDepth or more than MaxValues
// values in one message end the read with an error, never a crash or an
// allocation the message did not pay for. References and AMF3 values are
// refused: the publish sequence does not use them.
//
// Thread-safety: plain values and functions.

#ifndef HALVEX_TOOLS_SERVER_RTMP_AMF0_H_
#define HALVEX_TOOLS_SERVER_RTMP_AMF0_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Halvex {
namespace Server {

struct AmfLimits {
  // Objects and arrays inside each other; the publish sequence needs 3.
  static constexpr int MaxDepth = 32;
  // Values in one message, nested ones included.
  static constexpr size_t MaxValues = 4096;
  // Bytes of one string (a long string or an XML document may be longer
  // than the short form's 65,535).
  static constexpr size_t MaxStringBytes = 1024 * 1024;
};

struct AmfValue {
  enum class Type {
    Number,
    Boolean,
    String,
    Object,
    Null,
    Undefined,
    EcmaArray,
    StrictArray,
    Date
  };

  Type type = Type::Undefined;
  double number = 0;  // Number, Date (milliseconds)
  bool boolean = false;
  std::string string;
  // Object and EcmaArray, in the order sent.
  std::vector<std::pair<std::string, AmfValue>> properties;
  std::vector<AmfValue> items;  // StrictArray

  static AmfValue Number(double value);
  static AmfValue Boolean(bool value);
  static AmfValue String(std::string value);
  static AmfValue Null();
  static AmfValue Object(
      std::vector<std::pair<std::string, AmfValue>> properties = {});

  // The property `name` of an Object or EcmaArray, or null.
  const AmfValue* Find(std::string_view name) const;
  bool IsString() const { return type == Type::String; }
  bool IsNumber() const { return type == Type::Number; }
};

// Reads values one after another from `data`, which must outlive it.
class AmfReader {
 public:
  AmfReader(const unsigned char* data, size_t size)
      : data_(data), size_(size) {}

  // False at the end of the window or on an error (then Error() is set and
  // every later read fails too).
  bool Read(AmfValue& value);
  bool AtEnd() const { return offset_ >= size_; }
  // Bytes read so far.
  size_t Offset() const { return offset_; }
  const std::string& Error() const { return error_; }

 private:
  bool ReadValue(AmfValue& value, int depth);
  // A number, or a date (its time zone skipped), after its marker.
  bool ReadNumber(AmfValue& value, bool date);
  // A strict array's count and its items, each at `depth`.
  bool ReadStrictArray(AmfValue& value, int depth);
  bool ReadProperties(std::vector<std::pair<std::string, AmfValue>>& properties,
                      int depth);
  bool ReadUtf8(std::string& out, size_t lengthBytes);
  bool Need(size_t bytes);
  bool Fail(std::string why);

  const unsigned char* data_;
  size_t size_;
  size_t offset_ = 0;
  size_t values_ = 0;
  std::string error_;
};

// Appends the AMF0 form of a value.
void WriteAmf(std::vector<unsigned char>& out, const AmfValue& value);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_RTMP_AMF0_H_
