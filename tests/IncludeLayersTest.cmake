# The include checker against small trees of its own: each breaking case must
# fail it, the allowed one must pass.
# Run as: cmake -DCHECKER=<IncludeLayers.cmake> -DWORK_DIR=<scratch folder> -P IncludeLayersTest.cmake
cmake_minimum_required(VERSION 3.22)

if(NOT CHECKER OR NOT WORK_DIR)
  message(FATAL_ERROR "CHECKER and WORK_DIR must be set")
endif()

# A case: its name, whether the checker must pass, then file/content pairs.
set(failures 0)
function(check_case name expect)
  set(root ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${root})
  set(files ${ARGN})
  list(LENGTH files n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET files ${i} path)
    list(GET files ${j} content)
    file(WRITE ${root}/${path} "${content}\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -P ${CHECKER}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "passes" AND NOT result EQUAL 0)
    message(SEND_ERROR "${name}: the checker refused an allowed tree:\n${out}")
  elseif(expect STREQUAL "fails" AND result EQUAL 0)
    message(SEND_ERROR "${name}: the checker let a breaking include through")
  endif()
endfunction()

set(clock "src/platform/Clock.h" "#pragma once")

check_case(upward fails ${clock}
  "src/core/Log.h" "#include \"recognition/SpeechRecognizer.h\"")
check_case(linux_backend_in_a_subsystem fails ${clock}
  "src/recognition/Tap.cpp" "#include \"platform/linux/PulseAudioEngine.h\"")
check_case(simulated_desktop_in_a_subsystem fails ${clock}
  "src/app/AppDelegate.cpp" "#include \"platform/sim/SimDesktop.h\"")
check_case(simulated_desktop_in_the_linux_backend fails ${clock}
  "src/platform/linux/PulseAudioEngine.cpp" "#include \"platform/sim/SimAudio.h\"")
check_case(linux_backend_in_the_interfaces fails ${clock}
  "src/platform/AudioEngine.h" "#include \"platform/linux/PulseAudioEngine.h\"")
check_case(relative fails ${clock}
  "src/core/Log.cpp" "#include \"../platform/Clock.h\"")
check_case(relative_inside_a_path fails ${clock}
  "src/core/Log.cpp" "#include \"core/../platform/Clock.h\"")
check_case(our_header_in_angle_brackets fails ${clock}
  "src/core/Log.cpp" "#include <platform/Clock.h>")
check_case(test_helper_in_angle_brackets fails ${clock}
  "tests/support/TestPaths.h" "#pragma once"
  "tests/core/LogTest.cpp" "#include <support/TestPaths.h>")
check_case(test_reaching_up fails ${clock}
  "tests/recognition/SessionTest.cpp" "#include \"app/AppDelegate.h\"")
check_case(test_of_a_sibling fails ${clock}
  "tests/insertion/InserterTest.cpp" "#include \"localai/ParakeetEngine.h\"")
check_case(folder_outside_the_table fails ${clock}
  "src/extras/Thing.cpp" "#include \"core/Log.h\"")

check_case(allowed passes ${clock}
  "src/core/Log.cpp" "#include <vector>\n#include \"platform/Clock.h\"\n#include \"Log.h\""
  "src/platform/linux/PulseAudioEngine.cpp" "#include \"platform/linux/PulseAudioEngine.h\""
  "src/platform/sim/SimAudio.cpp" "#include \"platform/sim/SimAudio.h\""
  "programs/vantrel-kesto/main.cpp" "#include \"app/AppDelegate.h\"\n#include \"platform/linux/Pulse.h\"\n#include \"platform/sim/SimDesktop.h\""
  "tests/recognition/SessionTest.cpp" "#include \"SessionHarness.h\"\n#include \"support/TestPaths.h\"\n#include \"platform/sim/SimSpeech.h\""
  "tests/platform/PulseTest.cpp" "#include \"platform/linux/PulseAudioEngine.h\""
  "tests/desktop/DictationTest.cpp" "#include \"desktop/DesktopProgram.h\"\n#include \"app/AppDelegate.h\"")
