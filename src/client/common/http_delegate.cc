/*
 * Sets up the delegate's cancel flag so that should_cancel_request is never null after
 * construction, which lets ShouldCancelRequest read it without a check.
 */
#include "client/common/http_delegate.h"

#include <utility>

namespace kobal {

HttpDelegate::HttpDelegate() : should_cancel_request(std::make_shared<std::atomic<bool>>(false)) {}

HttpDelegate::HttpDelegate(std::shared_ptr<std::atomic<bool>> flag)
    : should_cancel_request(flag ? std::move(flag) : std::make_shared<std::atomic<bool>>(false)) {}

HttpDelegate::~HttpDelegate() = default;

}  // namespace kobal
