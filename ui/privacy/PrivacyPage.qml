import QtQuick
import QtQuick.Controls
import Kestrova

// What data the app handles, and three ways out of it: the notification settings for the
// reconnect notices, the privacy policy and a mail to support. The page keeps no state.
Page {
    id: page
    objectName: "privacy-page"

    background: Rectangle { color: Design.pageBackground }

    LegalActions {
        id: legal
        objectName: "legal-actions"
        onLegalLinkFailed: link => FailureDialogs.showFailureDialog(
                               page, AppCopy.choose("无法打开链接：" + link, "Could not open: {p0}", { p0: link }))
        onNotificationSettingsFailed: FailureDialogs.showFailureDialog(
                                          page, AppCopy.clientText("Could not open notification settings."))
    }

    component Paragraph: Label {
        width: parent ? parent.width : implicitWidth
        wrapMode: Text.Wrap
        color: Design.text
        lineHeight: 1.15
    }

    header: AppBar {
        objectName: "privacy-app-bar"
        name: "privacy"
        title: AppCopy.choose("隐私与支持", "Privacy and support")
        LanguageButton {}
    }

    PageBody {
        anchors.fill: parent

        Paragraph {
            objectName: "privacy-headline"
            text: AppCopy.choose("使用前了解数据处理", "Before you use Kestrova")
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }
        Paragraph {
            objectName: "privacy-update-checks"
            text: AppCopy.authored("updateCheckPrivacy")
            color: Design.mutedText
        }
        Paragraph {
            objectName: "privacy-product-name"
            topPadding: Design.spacing
            text: AppCopy.choose("Kestrova", "Kestrova")
            font.pixelSize: 20
            font.weight: Font.Bold
        }
        Paragraph {
            objectName: "privacy-tagline"
            text: AppCopy.choose("隐私保护，轻松连接", "Private browsing, made simple")
            font.pixelSize: 16
        }
        Paragraph {
            objectName: "privacy-provider"
            text: legal.providerLine
            color: Design.mutedText
        }
        Paragraph {
            objectName: "privacy-device-registration"
            topPadding: Design.spacing
            text: AppCopy.authored("deviceRegistrationPrivacy")
        }
        Paragraph {
            objectName: "privacy-gateways"
            text: AppCopy.choose(
                      "VPN 网关处理连接所需的网络流量；连接使用加密隧道。节点域名解析可能使用 Cloudflare DNS，部分节点通过 CDN 建立连接。诊断记录包含连接错误、计时和流量计数。",
                      "VPN gateways process network traffic needed for your connections over an encrypted tunnel. Gateway name resolution may use Cloudflare DNS, and some gateways connect through a CDN. Diagnostics contain connection errors, timing and traffic counters.")
        }
        Paragraph {
            objectName: "privacy-support-data"
            text: AppCopy.authored("supportDataPrivacy")
        }

        // ConnectionNotificationSettings: the reconnect notices are Windows notifications, so
        // their switch lives in the system's settings.
        Item {
            implicitHeight: notificationSettings.implicitHeight
            TextButton {
                id: notificationSettings
                objectName: "connection-notification-settings-button"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, parent.width)
                iconName: "notifications_none"
                text: AppCopy.clientText("Connection notification settings")
                onClicked: legal.openConnectionNotificationSettings()
            }
        }

        // LegalLinks: side by side and centred, one below the other when the width is too small.
        Item {
            objectName: "legal-links"
            implicitHeight: links.implicitHeight
            Grid {
                id: links
                anchors.horizontalCenter: parent.horizontalCenter
                columns: privacyPolicy.implicitWidth + contactSupport.implicitWidth + columnSpacing <= parent.width ? 2 : 1
                columnSpacing: Design.smallSpacing
                horizontalItemAlignment: Grid.AlignHCenter
                TextButton {
                    id: privacyPolicy
                    objectName: "privacy-policy-button"
                    width: Math.min(implicitWidth, links.parent.width)
                    text: AppCopy.choose("隐私政策", "Privacy policy")
                    onClicked: legal.openLegalLink(legal.privacyPolicyUrl)
                }
                TextButton {
                    id: contactSupport
                    objectName: "legal-contact-support-button"
                    width: Math.min(implicitWidth, links.parent.width)
                    text: AppCopy.choose("联系客服", "Contact support")
                    onClicked: legal.openLegalLink(legal.supportMailLink)
                }
            }
        }
    }
}
