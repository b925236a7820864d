#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <future>

namespace platform::http {
namespace {

// The libcurl backend speaks HTTPS only: anything else fails before any connection.
TEST(CurlHTTPServiceTest, RefusesURLsThatAreNotHTTPS) {
  auto queue = DispatchQueue::create("test.http.delegate");
  auto session = HTTPService::shared()->sessionWithConfiguration(SessionConfiguration{},
                                                                 std::make_shared<SessionDelegate>(), queue);
  for (const char* url : {"http://127.0.0.1:9/deviceservices", "file:///etc/passwd", "not a url"}) {
    SCOPED_TRACE(url);
    std::promise<std::pair<bool, ErrorRef>> outcome;
    Request request;
    request.url = url;
    request.method = "POST";
    session->uploadTask(request, Data{1, 2, 3},
                        [&outcome, queue](const std::optional<Data>&, const std::optional<Response>& response,
                                          const ErrorRef& error) {
                          EXPECT_TRUE(queue->isCurrent());
                          outcome.set_value({response.has_value(), error});
                        });
    auto [hasResponse, error] = outcome.get_future().get();
    EXPECT_FALSE(hasResponse);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kErrorDomain);
    EXPECT_EQ(error->code(), kErrorBadURL);
  }
  session->invalidateAndCancel();
}

}  // namespace
}  // namespace platform::http
