# How long each test may run before CTest fails it as hung. TAVILO_TEST_SECONDS holds each
# test's time on two cores in the plain build, as ./dev test's table printed it; a test not
# listed is taken as 5 s. The limit is eight times that (a busy machine, a cold disk), times
# the build's own slowness, never under 60 s.
set(TAVILO_TEST_SECONDS
  test_faults 18
)
if(TAVILO_SANITIZE MATCHES "thread")
  set(TAVILO_BUILD_SLOWNESS 3)
elseif(TAVILO_SANITIZE)
  set(TAVILO_BUILD_SLOWNESS 2)
else()
  set(TAVILO_BUILD_SLOWNESS 1)
endif()

function(tavilo_time_limit test out_var)
  set(seconds 5)
  list(FIND TAVILO_TEST_SECONDS ${test} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET TAVILO_TEST_SECONDS ${at} seconds)
  endif()
  math(EXPR limit "8 * ${seconds} * ${TAVILO_BUILD_SLOWNESS}")
  if(limit LESS 60)
    set(limit 60)
  endif()
  set(${out_var} ${limit} PARENT_SCOPE)
endfunction()
