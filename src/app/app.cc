#include "app/app.h"

#include "api/v1/account.h"
#include "api/v1/crest.h"
#include "zconfig.pb.h"

namespace keelbox::app {

App::App(core::Paths p, double time_scale, core::EnvSettings e)
    : paths(std::move(p)), clock(time_scale), env(std::move(e)) {}

App::~App() = default;

}  // namespace keelbox::app
