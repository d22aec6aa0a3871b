# find_package(S3C2440Board) for a program outside this tree: gives
# add_board_program (board.cmake). Point CMake here with
# -DS3C2440Board_DIR=<repo>/Src, or let `make program DIR=...` do it.
include(${CMAKE_CURRENT_LIST_DIR}/board.cmake)
