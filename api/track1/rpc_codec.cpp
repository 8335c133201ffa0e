// JSON forms of the node exchange: the request body, the decoded reply and the reply as
// stored in the cache.
#include <boost/json.hpp>

#include <cctype>
#include <cmath>

#include "api/track1/rpc_gateway.h"
#include "platform/text/ascii.h"
#include "platform/json/read.h"

namespace track1 {
namespace json = boost::json;
using platform::Error;
using platform::json::Value;

namespace {

const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

Error typeError(const json::value& v, std::string_view field, std::string_view want) {
  return Error::New("cannot unmarshal " + std::string(kindName(v)) + " into field " +
                    std::string(field) + " of type " + std::string(want));
}

// A generic value: numbers become doubles, null stays null (callers drop it where absent).
Value toValue(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return nullptr;
    case json::kind::bool_: return v.get_bool();
    case json::kind::int64: return static_cast<double>(v.get_int64());
    case json::kind::uint64: return static_cast<double>(v.get_uint64());
    case json::kind::double_: return v.get_double();
    case json::kind::string: return std::string(v.get_string());
    case json::kind::array: {
      platform::json::Array out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) out.push_back(toValue(e));
      return out;
    }
    case json::kind::object: {
      platform::json::Object out;
      for (const auto& m : v.get_object()) out.insert_or_assign(std::string(m.key()), toValue(m.value()));
      return out;
    }
  }
  return nullptr;
}

std::optional<Value> toOptional(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  return toValue(v);
}

Error readInt(const json::value& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64()) return Error::New("number out of range for field " + std::string(field));
  return typeError(v, field, "int64");
}

Error readString(const json::value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, field, "string");
  out = std::string(v.get_string());
  return {};
}

Error readError(const json::value& v, std::optional<RPCError>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return typeError(v, "error", "RPCError");
  RPCError e;
  for (const auto& m : v.get_object()) {
    Error err;
    if (platform::text::EqualFoldASCII(m.key(), "code")) {
      err = readInt(m.value(), "error.code", e.Code);
    } else if (platform::text::EqualFoldASCII(m.key(), "message")) {
      err = readString(m.value(), "error.message", e.Message);
    } else if (platform::text::EqualFoldASCII(m.key(), "data")) {
      e.Data = toOptional(m.value());
    }
    if (!err.ok()) return err;
  }
  out = std::move(e);
  return {};
}

}  // namespace

platform::Result<RPCResponse> decodeRPCResponse(std::string_view body) {
  json::parse_options options;
  options.max_depth = platform::json::kMaxDepth;
  options.allow_invalid_utf8 = true;  // written back with U+FFFD in their place
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(body.data(), body.size()), ec, {}, options);
  if (ec) return Error::New(ec.message());
  RPCResponse out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return typeError(doc, "(reply)", "RPCResponse");
  for (const auto& m : doc.get_object()) {
    Error err;
    if (platform::text::EqualFoldASCII(m.key(), "jsonrpc")) {
      err = readString(m.value(), "jsonrpc", out.JSONRPC);
    } else if (platform::text::EqualFoldASCII(m.key(), "result")) {
      out.Result = toOptional(m.value());
    } else if (platform::text::EqualFoldASCII(m.key(), "error")) {
      err = readError(m.value(), out.Error);
    } else if (platform::text::EqualFoldASCII(m.key(), "id")) {
      err = readInt(m.value(), "id", out.ID);
    }
    if (!err.ok()) return err;
  }
  return out;
}

std::string encodeRPCResponse(const RPCResponse& response) {
  platform::json::Writer w;
  w.BeginObject().Key("jsonrpc").String(response.JSONRPC);
  if (response.Result) w.Key("result").Write(*response.Result);
  if (response.Error) {
    w.Key("error").BeginObject();
    w.Key("code").Int(response.Error->Code).Key("message").String(response.Error->Message);
    if (response.Error->Data) w.Key("data").Write(*response.Error->Data);
    w.EndObject();
  }
  w.Key("id").Int(response.ID).EndObject();
  return w.Take();
}

std::string encodeRPCRequest(const RPCRequest& request) {
  platform::json::Writer w;
  w.BeginObject().Key("jsonrpc").String(request.JSONRPC).Key("method").String(request.Method);
  w.Key("params").BeginArray();
  for (const auto& p : request.Params) w.Write(p);
  w.EndArray().Key("id").Int(request.ID).EndObject();
  return w.Take();
}

}  // namespace track1
