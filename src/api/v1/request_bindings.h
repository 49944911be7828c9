#pragma once

// How the request bodies that carry the most outside input are bound onto their records: the
// account registration and the miner registration with its exact amounts. The handlers and the
// fuzz targets bind through these same functions.

#include "core/error.h"
#include "http/bind.h"
#include "http/request.h"
#include "mining/register_request.h"

namespace keelbox::api::v1 {

struct CreateAccountDto;

// POST /v1/account/register: names, passwords (3-10 and 6-16 characters), e-mail, sync flag.
const http::Binding<CreateAccountDto>& CreateAccountBinding();

// POST /v1/miner/register without "space" and "stake_asset".
const http::Binding<mining::RegisterMinerRequest>& RegisterMinerBinding();

// The whole miner registration: the binding above, then "space" and "stake_asset" as texts, or
// as JSON numbers read exactly. The first failure is returned; every member that could be read
// is filled in either way (the handler logs the record).
Status BindRegisterMiner(const http::Request& req, mining::RegisterMinerRequest& out);

}  // namespace keelbox::api::v1
