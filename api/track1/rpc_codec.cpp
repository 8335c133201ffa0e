// JSON forms of the node exchange: the request body, the decoded reply and the reply as
// stored in the cache.
#include "api/track1/rpc_gateway.h"
#include "platform/json/read.h"

namespace track1 {
namespace json = platform::json;
using platform::Error;

namespace {

// A member of any JSON type into an optional field: JSON null leaves it absent; of several
// matching members the later one counts.
Error readAny(const boost::json::object& obj, std::string_view name, std::optional<json::Value>& out,
              std::string_view field) {
  for (const boost::json::value* v : json::MatchingMembers(obj, name)) {
    if (v->is_null()) {
      out.reset();
      continue;
    }
    auto value = json::ToValue(*v, field);
    if (!value.ok()) return value.error();
    out = std::move(value).value();
  }
  return {};
}

Error readError(const boost::json::object& obj, std::optional<RPCError>& out) {
  for (const boost::json::value* v : json::MatchingMembers(obj, "error")) {
    if (v->is_null()) {
      out.reset();
      continue;
    }
    const boost::json::object* members = v->if_object();
    if (members == nullptr) return json::TypeError(*v, "RPCResponse.error", "RPCError");
    RPCError e;
    if (Error err = json::DecodeInt64(*members, "code", e.Code, "RPCError.code"); !err.ok()) return err;
    if (Error err = json::DecodeString(*members, "message", e.Message, "RPCError.message"); !err.ok()) {
      return err;
    }
    if (Error err = readAny(*members, "data", e.Data, "RPCError.data"); !err.ok()) return err;
    out = std::move(e);
  }
  return {};
}

}  // namespace

// The node's reply is read by the same rules as a request body, but whole: nothing but white
// space may follow the reply.
platform::Result<RPCResponse> decodeRPCResponse(std::string_view body) {
  auto doc = json::ParseWhole(body);
  if (!doc.ok()) return doc.error();
  auto obj = json::ObjectOrNull(*doc, "RPCResponse");
  if (!obj.ok()) return obj.error();
  RPCResponse out;
  if (*obj == nullptr) return out;
  const boost::json::object& members = **obj;
  if (Error err = json::DecodeString(members, "jsonrpc", out.JSONRPC, "RPCResponse.jsonrpc"); !err.ok()) {
    return err;
  }
  if (Error err = readAny(members, "result", out.Result, "RPCResponse.result"); !err.ok()) return err;
  if (Error err = readError(members, out.Error); !err.ok()) return err;
  if (Error err = json::DecodeInt64(members, "id", out.ID, "RPCResponse.id"); !err.ok()) return err;
  return out;
}

std::string encodeRPCResponse(const RPCResponse& response) {
  json::Writer w;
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
  json::Writer w;
  w.BeginObject().Key("jsonrpc").String(request.JSONRPC).Key("method").String(request.Method);
  w.Key("params").BeginArray();
  for (const auto& p : request.Params) w.Write(p);
  w.EndArray().Key("id").Int(request.ID).EndObject();
  return w.Take();
}

}  // namespace track1
