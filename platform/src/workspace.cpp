/*
 * Keeps an autorelease pool open for the object's lifetime, popping it with the pushed token;
 * without an installed Workspace it does nothing.
 */
#include "quilmet/platform/workspace.hpp"

#include "quilmet/platform/installed.hpp"

namespace quilmet::platform {

AutoreleasePool::AutoreleasePool() : workspace_(Installed<Workspace>::get()) {
    if (workspace_) token_ = workspace_->autorelease_pool_push();
}

AutoreleasePool::~AutoreleasePool() {
    if (workspace_) workspace_->autorelease_pool_pop(token_);
}

}  // namespace quilmet::platform
