#pragma once
// Direct access to repeated scalar fields through reflection (one call per field, not per element).
#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>

namespace orvik_proto::reflect {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <class T>
const google::protobuf::RepeatedField<T>& repeated(const google::protobuf::Message& m,
                                                   const google::protobuf::FieldDescriptor* fd) {
  return m.GetReflection()->GetRepeatedField<T>(m, fd);
}
template <class T>
google::protobuf::RepeatedField<T>* mutable_repeated(google::protobuf::Message& m,
                                                     const google::protobuf::FieldDescriptor* fd) {
  return m.GetReflection()->MutableRepeatedField<T>(&m, fd);
}
/// The same through a reflection already at hand (asking the message for it costs a lookup).
template <class T>
const google::protobuf::RepeatedField<T>& repeated(const google::protobuf::Reflection* r, const google::protobuf::Message& m,
                                                   const google::protobuf::FieldDescriptor* fd) {
  return r->GetRepeatedField<T>(m, fd);
}
/// The elements of a repeated message field (not a map: its entries are reached through the map).
inline const google::protobuf::RepeatedPtrField<google::protobuf::Message>& repeated_messages(
    const google::protobuf::Reflection* r, const google::protobuf::Message& m, const google::protobuf::FieldDescriptor* fd) {
  return r->GetRepeatedPtrField<google::protobuf::Message>(m, fd);
}
#pragma GCC diagnostic pop

}  // namespace orvik_proto::reflect
