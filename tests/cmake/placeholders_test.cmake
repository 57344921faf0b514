# Runs the placeholder warning on the values given with -D: the test that
# runs this script checks what it prints.
include(${KOVRA_SOURCE_DIR}/cmake/KovraPlaceholders.cmake)
kovra_warn_placeholders(KOVRA_CLIENT_ID KOVRA_OPENAI_CLIENT_ID KOVRA_GITHUB_CLIENT_ID)
message(STATUS "checked")
