/*
 * Moves the arguments into the members that the header's initializers then wire together.
 */
#include "core/platform.h"

#include <utility>

namespace keelbox::core {

SystemPlatform::SystemPlatform(Paths paths, double time_scale, EnvSettings env)
    : paths_(std::move(paths)), clock_(time_scale), env_(std::move(env)) {}

}  // namespace keelbox::core
