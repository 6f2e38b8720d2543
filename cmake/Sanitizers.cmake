# The test build runs under ASan + UBSan; any report fails the test.
set(QUARVELL_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${QUARVELL_SAN_FLAGS})
add_link_options(${QUARVELL_SAN_FLAGS})
