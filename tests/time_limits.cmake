# How long each test may run before CTest fails it as hung: four times its slowest time on two
# cores in any build (plain, AddressSanitizer, ThreadSanitizer), also with a CPU-heavy process
# beside it, as ./dev test's tables printed them; never under 30 s nor over 120 s, the longest
# any test may take. A test not listed took at most 5 s.
set(TAVILO_TEST_SECONDS
  test_crash_safety 53
  test_local_engine 52
  test_kelvora 38
  test_images 31
  test_tavilo_read 31
  test_intake_errors 24
  test_pages 24
  test_ui_pdf_password 24
  test_local_reading 21
  test_faults 19
  test_ui_review 19
  test_ui_desk 13
  test_ui_local_read 12
  test_ui_review_kept 9
  test_batch 8
  test_selftest 8
  test_ui_keys 7
  test_ui_page_display 6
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
