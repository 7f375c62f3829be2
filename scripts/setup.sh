# Sourced by run.sh and test.sh: makes sure the Debian packages that the build needs
# are installed. As root it installs what is missing with apt-get; otherwise it names
# the missing packages and the line that installs them, and stops.
tesk_require_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    else
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
}

TESK_BUILD_PACKAGES=(build-essential cmake pkg-config libgtk2.0-dev libmosquitto-dev fonts-dejavu-core xauth xvfb)
TESK_TEST_PACKAGES=(binutils libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev python3-can can-utils mosquitto mosquitto-clients python3-paho-mqtt openssl xdotool xclip libreoffice-calc-nogui)
