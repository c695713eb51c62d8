# Sourced by test.sh and demo.sh: installs the Debian packages the build needs, running
# apt-get update only when something is missing.
DTCORE_PACKAGES=(cmake g++ make libopencv-dev libpng-dev libeigen3-dev libtbb-dev libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev lld-14)

install_missing_packages() {
    local missing=()
    local p
    for p in "${DTCORE_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}
