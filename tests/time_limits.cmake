# How long each test may run before CTest fails it as hung: four times its slowest time on two
# cores in any build (plain, AddressSanitizer, ThreadSanitizer), as ./dev test's table printed
# it, never under 30 s nor over 120 s, the longest any test may take. A test not listed took at
# most 5 s.
set(TAVILO_TEST_SECONDS
  test_kelvora 29
  test_local_engine 22
  test_images 21
  test_intake_errors 19
  test_faults 18
  test_crash_safety 18
  test_pages 17
  test_tavilo_read 16
  test_ui_pdf_password 14
  test_local_reading 9
  test_ui_review 7
  test_ui_desk 7
)

function(tavilo_time_limit test out_var)
  set(seconds 5)
  list(FIND TAVILO_TEST_SECONDS ${test} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET TAVILO_TEST_SECONDS ${at} seconds)
  endif()
  math(EXPR limit "4 * ${seconds}")
  if(limit LESS 30)
    set(limit 30)
  elseif(limit GREATER 120)
    set(limit 120)
  endif()
  set(${out_var} ${limit} PARENT_SCOPE)
endfunction()
