/*
 * Builds a single sendmsg call around the caller's buffer and address, attaching an IP_PKTINFO
 * control message only when an interface index is given.
 */
#include "datagram_out_of.h"

#include <sys/socket.h>

#include <cstring>

ssize_t sendDatagramOutOf(int fd, const sockaddr_in& to, const void* data, std::size_t length,
                          unsigned interfaceIndex)
{
    iovec payload{const_cast<void*>(data), length};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    // Aligned because the bytes are accessed through a cmsghdr pointer.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (interfaceIndex != 0) {
        message.msg_control = control;
        // Set before CMSG_FIRSTHDR, which returns null when the control length is too small to
        // hold a header.
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(interfaceIndex);
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}
