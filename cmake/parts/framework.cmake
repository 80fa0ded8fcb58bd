# The framework's test pieces: the bundle-mark reader program, and the GUI
# tests' launcher built with a small fixture page instead of the frontend.
if(TARGET print_bundle_type)
  target_link_libraries(print_bundle_type PRIVATE tanvo_framework)
endif()
