# The vSphere API peer of the ESXi shutdown tests: a Go program over govmomi's
# simulator, built from Debian's golang-go and golang-github-vmware-govmomi-dev in
# GOPATH mode, so nothing is ever downloaded. The Go build cache is shared by every
# build folder of the tree (plain and sanitizer builds): a cold build takes half a
# minute or more, a warm one a second.
find_program(GO_EXECUTABLE go REQUIRED)

set(VSPHERE_PEER_WORK ${CMAKE_CURRENT_BINARY_DIR}/peers/vsphere)
set(VSPHERE_PEER ${VSPHERE_PEER_WORK}/vsim)
set(VSPHERE_PEER_GOCACHE ${PROJECT_SOURCE_DIR}/.cache/go-build)
add_custom_command(OUTPUT ${VSPHERE_PEER}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VSPHERE_PEER_WORK}/gopath
            ${VSPHERE_PEER_WORK}/tmp ${VSPHERE_PEER_GOCACHE}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPROXY=off GOFLAGS=-p=2
            GOPATH=${VSPHERE_PEER_WORK}/gopath:/usr/share/gocode GOCACHE=${VSPHERE_PEER_GOCACHE}
            GOTMPDIR=${VSPHERE_PEER_WORK}/tmp
            ${GO_EXECUTABLE} build -o ${VSPHERE_PEER} .
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/peers/vsphere/harness
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/peers/vsphere/harness/main.go
    COMMENT "Building the vSphere API test peer (Go)"
    VERBATIM)
add_custom_target(vsphere_peer DEPENDS ${VSPHERE_PEER})
add_dependencies(tessivar_tests vsphere_peer)
