/*
 * Declares both ends of one gRPC service around a shared pair of method paths. A client builds the
 * stub on a channel and calls it; a server derives from the base class, overrides the methods and
 * registers the object with its server builder. The message types come from the generated protobuf
 * header.
 */
#pragma once

// Client and server shells of the storage daemon's object service "proto.Service", in the
// form the gRPC generator gives other services.

#include <grpcpp/client_context.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <memory>

#include "object_service.pb.h"

namespace proto {

// The path is what goes over the wire, as "/package.Service/Method". Stub and base class both use
// this constant; changing it cuts off peers built with the old path.
inline constexpr const char* kObjectServiceListObjects = "/proto.Service/ListObjects";
inline constexpr const char* kObjectServiceDeleteObject = "/proto.Service/DeleteObject";

class ObjectServiceStub {
 public:
  explicit ObjectServiceStub(std::shared_ptr<::grpc::ChannelInterface> channel);

  ::grpc::Status ListObjects(::grpc::ClientContext* context, const ZorviListObjectsReq& request,
                             ZorviListObjectsResp* response);
  ::grpc::Status DeleteObject(::grpc::ClientContext* context, const ZorviDeleteObjectReq& request,
                              ZorviDeleteResp* response);

 private:
  // Must stay declared above the two methods, whose initialisers read it.
  std::shared_ptr<::grpc::ChannelInterface> channel_;
  const ::grpc::internal::RpcMethod list_objects_;
  const ::grpc::internal::RpcMethod delete_object_;
};

// The server side: override the methods; the defaults answer UNIMPLEMENTED.
class ObjectServiceBase : public ::grpc::Service {
 public:
  ObjectServiceBase();
  ~ObjectServiceBase() override = default;

  // A synchronous gRPC server can run this on several threads at once, so an override has to guard
  // its shared state.
  virtual ::grpc::Status ListObjects(::grpc::ServerContext* context,
                                     const ZorviListObjectsReq* request,
                                     ZorviListObjectsResp* response);
  virtual ::grpc::Status DeleteObject(::grpc::ServerContext* context,
                                      const ZorviDeleteObjectReq* request,
                                      ZorviDeleteResp* response);
};

}  // namespace proto
