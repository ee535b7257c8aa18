# The joint bus codecs: decoding and encoding the 200-byte process image of one window, beside a plain copy.
if(TARGET controller)
  orvik_bench(controller_bus_bench ${CMAKE_CURRENT_LIST_DIR}/controller_bus.cpp LIBS controller)
endif()
