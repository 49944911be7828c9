/*
 * Carries the two calls of the object service over gRPC, using the library's internal building
 * blocks directly. On the client side, each stub method passes its RpcMethod and the shared
 * channel to a blocking unary call. On the server side, the base constructor registers one handler
 * per path, and each handler forwards to a virtual method, so a request reaches the override of
 * the derived class. A method that is not overridden answers UNIMPLEMENTED.
 */
#include "object_service_rpc.h"

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include <utility>

namespace proto {

using ::grpc::internal::RpcMethod;
using ::grpc::protobuf::MessageLite;

// The method objects are built from the member `channel_`, not from the parameter, which is empty
// after the move. This works because `channel_` is declared before them in the class and so is
// initialised first.
ObjectServiceStub::ObjectServiceStub(std::shared_ptr<::grpc::ChannelInterface> channel)
    : channel_(std::move(channel)),
      list_objects_(kObjectServiceListObjects, RpcMethod::NORMAL_RPC, channel_),
      delete_object_(kObjectServiceDeleteObject, RpcMethod::NORMAL_RPC, channel_) {}

::grpc::Status ObjectServiceStub::ListObjects(::grpc::ClientContext* context,
                                              const ZorviListObjectsReq& request,
                                              ZorviListObjectsResp* response) {
  // Holds the calling thread until the call ends. A time limit has to be set as a deadline on
  // `context` beforehand.
  return ::grpc::internal::BlockingUnaryCall<ZorviListObjectsReq, ZorviListObjectsResp, MessageLite,
                                             MessageLite>(channel_.get(), list_objects_, context,
                                                          request, response);
}

::grpc::Status ObjectServiceStub::DeleteObject(::grpc::ClientContext* context,
                                               const ZorviDeleteObjectReq& request,
                                               ZorviDeleteResp* response) {
  // The request and response types must match those of the handler registered for this path, since
  // the messages on the wire do not name their type.
  return ::grpc::internal::BlockingUnaryCall<ZorviDeleteObjectReq, ZorviDeleteResp, MessageLite,
                                             MessageLite>(channel_.get(), delete_object_, context,
                                                          request, response);
}

// Runs before the derived class is constructed, so `this` is only stored here. The virtual call
// happens when a request arrives, which is why the service object must outlive the server it is
// registered with.
ObjectServiceBase::ObjectServiceBase() {
  // AddMethod takes ownership of the method object, and that one owns its handler, so nothing here
  // is deleted by hand.
  AddMethod(new ::grpc::internal::RpcServiceMethod(
      kObjectServiceListObjects, RpcMethod::NORMAL_RPC,
      new ::grpc::internal::RpcMethodHandler<ObjectServiceBase, ZorviListObjectsReq,
                                             ZorviListObjectsResp, MessageLite, MessageLite>(
          [](ObjectServiceBase* service, ::grpc::ServerContext* ctx, const ZorviListObjectsReq* req,
             ZorviListObjectsResp* resp) { return service->ListObjects(ctx, req, resp); },
          this)));
  AddMethod(new ::grpc::internal::RpcServiceMethod(
      kObjectServiceDeleteObject, RpcMethod::NORMAL_RPC,
      new ::grpc::internal::RpcMethodHandler<ObjectServiceBase, ZorviDeleteObjectReq,
                                             ZorviDeleteResp, MessageLite, MessageLite>(
          [](ObjectServiceBase* service, ::grpc::ServerContext* ctx,
             const ZorviDeleteObjectReq* req,
             ZorviDeleteResp* resp) { return service->DeleteObject(ctx, req, resp); },
          this)));
}

::grpc::Status ObjectServiceBase::ListObjects(::grpc::ServerContext*, const ZorviListObjectsReq*,
                                              ZorviListObjectsResp*) {
  // The response is left untouched; the client sees only the status.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "");
}

::grpc::Status ObjectServiceBase::DeleteObject(::grpc::ServerContext*, const ZorviDeleteObjectReq*,
                                               ZorviDeleteResp*) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "");
}

}  // namespace proto
